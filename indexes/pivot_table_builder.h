#pragma once

#include <cstdint>

#include "indexes/pivot_table.h"

class cFastaSource;

// Program mode 1: the pivot table "<indexDirectory>/<indexName>.mPT", in the frame of the index
// builders (indexes/index_builder.h): prints "PIVOT TABLE", then, as `createOrSearch` asks, opens
// the existing table read-only (0, no pivots sampled: the stored ones are used), or samples
// pivotCount pivots from the FASTA source, creates the files, indexes every peptide and ends the
// process with code 0 after "Successfully created." (1) or opens the new table for searching
// (any other value). Blocks are pivotCount x 40000 + 100000 bytes (4999 peptides each); the
// distance is the primary mass-spectrometry distance of LP (`distanceType`, `distanceWeight`)
// with a fractional-power modifier of weight `distanceModifier`. With parallelIndexing set the
// peptides are loaded in batches of batchSize, their pivot distances computed on every core.
// Ends by storing the peptide count in `peptidesCount` and checking that the table holds as many
// peptides as the database gives.
//
// Every failure ends the process with a one-line message and exit code 1: an unusable
// directory or name, a pivot count outside 0 to 16000, a batch size below 1 with parallel
// indexing, too small a pivot sample, an index that cannot be opened ("Unable to open the index
// !"), blocks that cannot be written, a table of another database.
//
// The caller constructs the metadata and the table (both closed) and keeps them, with the
// source, until the table is closed. Runs on the main thread before any query.
void CreateOrOpenPivotTable(int createOrSearch, cFastaSource& source, const char* indexDirectory,
                            const char* indexName,
                            QEL::Index::PivotTable::cPivotTableMetadata* metadata,
                            QEL::Index::PivotTable::cPivotTable* table, std::uint64_t cacheBytes,
                            int pivotCount, int parallelIndexing, int batchSize);
