#pragma once

#include <cstdint>
#include <string>

#include "foundation/distance.h"
#include "indexes/seq_index.h"

class cFastaSource;
class spectrometrySettings;

// The index builders turn the settings (LP) into an index that is open and ready for queries:
// each prints its title, sets the metadata and the query distance and, as `createOrSearch`
// asks, opens the existing index (0), or creates its files, indexes every peptide of the FASTA
// source and then ends the process with code 0 after "Successfully created." (1) or opens the
// new index for searching (any other value). Each ends by storing the peptide count in
// `peptidesCount` (spectrometrySettings::CountPeptides) and checking that the index holds as
// many peptides as the database gives.
//
// A build removes the index's build record first and writes it last (indexes/build_record.h);
// a search-only run (createOrSearch 0) first compares the stored record with what its settings
// and database give, then opens the index read-only and writes nothing.
//
// Every failure ends the process with a one-line message and exit code 1: a directory or name
// that cannot be used, a block size too small for one entry, a record that differs or is
// missing, an index that cannot be opened ("Unable to open the index !"), blocks that cannot be
// written, an index of another database.
//
// The caller constructs the metadata and the index (both closed) and keeps them, with the
// source, until the index is closed. Runs on the main thread before any query.

// Program mode 0: the sequential file "<indexDirectory>/<indexName>.mseq". blockSize: the
// `sequentialBlockSize` setting; cacheBytes: the block cache budget. The query distance is the
// primary mass-spectrometry distance of the settings (`distanceType`, `distanceWeight`).
void CreateOrOpenSequentialScan(int createOrSearch, cFastaSource& source,
                                const char* indexDirectory, const char* indexName,
                                QEL::Index::SeqIndex::cSeqIndexMetadata* metadata,
                                QEL::Index::SeqIndex::cSeqIndex* index, std::uint32_t blockSize,
                                std::uint64_t cacheBytes);

// The same with the query distance given (the index keeps clones of it).
void CreateOrOpenSequentialScan(int createOrSearch, cFastaSource& source,
                                const char* indexDirectory, const char* indexName,
                                QEL::Index::SeqIndex::cSeqIndexMetadata* metadata,
                                QEL::Index::SeqIndex::cSeqIndex* index, std::uint32_t blockSize,
                                std::uint64_t cacheBytes,
                                const QEL::Index::iDistance& queryDistance);

// The frame the builders share.
namespace index_builder {

// Ends the process unless the index files can be placed safely: the directory must be
// non-empty, hold no ',' (the multifile's lists split on it) and not begin or end with a blank
// (list items are trimmed); the name must hold no '/', ',' or "..", nor a line break, so that
// every file stays inside the directory.
void CheckIndexLocation(const char* indexDirectory, const char* indexName);

// The directory list of the three files of a flat index: the directory three times.
std::string DirectoryList(const char* indexDirectory);
// "<directory>/<name>.<extension>".
std::string NavigationPath(const char* indexDirectory, const char* indexName,
                           const char* extension);

// Batch loads store their objects in order, so the batch size sets only the memory a batch
// takes: a larger setting is served in batches of this many objects.
constexpr std::uint32_t kLargestBatch = 1 << 16;

class cBuildRecord;

// Every builder locks the index for its run (LockIndex) right after CheckIndexLocation, before
// it samples, reads or writes anything of it.
//
// Before a builder touches the index files: a build removes the old record, a search-only run
// checks the
// stored record against its own (cBuildRecord::Check) and the files against the record
// (CheckFiles: a refusal prints its line and ends with "Unable to open the index !") and gives
// the index the block checksums it opens with.
void BeginBuild(QEL::Index::cIndex& index, const cBuildRecord& record,
                const std::string& navigationPath, bool create);
// After a build has closed the index: the record takes the files and the block checksums and is
// written; the index gets the checksums for the open that follows.
void FinishBuild(QEL::Index::cIndex& index, cBuildRecord& record,
                 const std::string& navigationPath, const QEL::Index::cIndexMetadata& metadata);

// Prints the text and flushes standard output.
void Print(const std::string& text);

// "Unable to open the index !" and exit code 1.
[[noreturn]] void OpenFailed();

// Ends a create-only run (createOrSearch 1) with exit code 0.
[[noreturn]] void EndAfterCreation();

// The last steps of every builder: the peptide count into `peptidesCount`, a refusal when the
// index holds another number of peptides (an index of another database or other digestion
// settings), and a line end. A search-only run takes the indexed count: its build record
// vouched for the database, the digestion and the index's files before the open.
void FinishBuilder(cFastaSource& source, std::uint64_t indexedPeptides, const char* indexPath);
// The same with the settings record the builder works with (a PM-tree of the front-end mode
// digests with its own copy).
void FinishBuilder(spectrometrySettings& settings, cFastaSource& source,
                   std::uint64_t indexedPeptides, const char* indexPath);

}  // namespace index_builder
