#pragma once

#include <cstdint>

#include "indexes/precursor_filter.h"

class cFastaSource;

// Program mode 8: the precursor-mass filter "<indexDirectory>/<indexName>.mPT" in the frame of
// the index builders (index_builder.h): prints "PRECURSOR MASS FILTER", the block size 100000
// and the entry size 20, then, as createOrSearch asks, opens the existing filter read-only (0),
// or creates its files, stores every peptide of the FASTA source (one by one, or with
// parallelIndexing in batches of batchSize, `pivotTableParallelInsertCount`), sorts them by
// precursor mass and ends the process with code 0 after "Successfully created." (1) or opens
// the new filter for searching (any other value). Ends with the peptide count in
// `peptidesCount`, checked against the filter.
//
// `distanceType` must name a distance ("No distance selected." otherwise), though the filter
// gets none from its builder: the search application fills its distance pool. Every failure
// ends the process with a one-line message and exit code 1, before any file is touched where it
// can be: a directory or name that cannot be used, a batch size below 1 with parallelIndexing,
// a filter that cannot be opened ("Unable to open the index !"), blocks that cannot be written,
// a filter of another database or not sorted by its masses.
//
// The caller constructs the metadata and the filter (both closed) and keeps them, with the
// source, until the filter is closed. Runs on the main thread before any query.
void CreateOrOpenPrecursorFilter(int createOrSearch, cFastaSource& source,
                                 const char* indexDirectory, const char* indexName,
                                 QEL::Index::PrecursorFilter::cPrecursorFilterMetadata* metadata,
                                 QEL::Index::PrecursorFilter::cPrecursorFilter* filter,
                                 std::uint64_t cacheBytes, int parallelIndexing, int batchSize);
