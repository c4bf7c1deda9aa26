/*
 * Builds or opens a sequential peptide index, leaves it ready for queries, and supplies the steps
 * that frame such a run. Both CreateOrOpenSequentialScan overloads lead to BuildSequentialScan,
 * which checks the location, takes the lock, fills the metadata and the build record, and only
 * then lets BeginBuild remove or check the stored record. A build creates, fills and closes the
 * index before FinishBuild takes its files into the record; a search-only run goes straight to a
 * read-only open. Unless a create-only run has ended by then, both paths meet in FinishBuilder,
 * which compares peptide counts.
 */
#include "indexes/index_builder.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "foundation/fatal.h"
#include "foundation/lib_string.h"
#include "foundation/phase_log.h"
#include "indexes/build_record.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"

using QEL::Fatal;
using QEL::Format;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::iDistance;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;

namespace index_builder {
namespace {

// What cString::Trim removes from list items.
bool IsTrimmed(char c) { return static_cast<signed char>(c) <= 0x20; }

}  // namespace

void CheckIndexLocation(const char* indexDirectory, const char* indexName) {
  const std::string_view directory(indexDirectory != nullptr ? indexDirectory : "");
  // The empty test must come first, since front() and back() need at least one character.
  // IsTrimmed compares signed values, so bytes from 0x80 up count as blanks too: 0xC3 is -61, and
  // a directory that begins or ends with a non-ASCII UTF-8 character is refused.
  if (directory.empty() || directory.find(',') != std::string_view::npos ||
      IsTrimmed(directory.front()) || IsTrimmed(directory.back())) {
    Fatal(
        Format("Invalid indexDir '%s': the index directory must be given, hold no ',' and "
               "not begin or end with a blank.",
               indexDirectory != nullptr ? indexDirectory : ""));
  }
  const std::string_view name(indexName != nullptr ? indexName : "");
  // ".." is refused anywhere in the name, so "a..b" does not pass either.
  if (name.find_first_of("/,\r\n") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    Fatal(Format("Invalid index name '%s': it must not hold '/', ',' or '..'.",
                 indexName != nullptr ? indexName : ""));
  }
}

// "idx" gives "idx,idx,idx". The comma separates the items, so the directory must have passed
// CheckIndexLocation.
std::string DirectoryList(const char* indexDirectory) {
  return Format("%s,%s,%s", indexDirectory, indexDirectory, indexDirectory);
}

std::string NavigationPath(const char* indexDirectory, const char* indexName,
                           const char* extension) {
  return Format("%s/%s.%s", indexDirectory, indexName, extension);
}

// fputs writes the text as it stands, so a '%' in it is not taken as a format.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void OpenFailed() { Fatal("Unable to open the index !"); }

void BeginBuild(QEL::Index::cIndex& index, const cBuildRecord& record,
                const std::string& navigationPath, bool create) {
  if (create) {
    cBuildRecord::Remove(navigationPath);
    return;
  }
  // The stored lines are kept because CheckFiles compares the files with them, not with the record
  // this run made.
  const cBuildRecord::cLines stored = record.Check(navigationPath);
  std::shared_ptr<const QEL::Index::cBlockChecksums> sums;
  if (!cBuildRecord::CheckFiles(navigationPath, stored, sums)) {
    OpenFailed();
  }
  index.SetBlockChecksums(std::move(sums));
}

// The steps depend on each other: AddFiles takes the checksums that Write stores and Checksums()
// then hands to the index. The index must be closed by now, so that the sizes and hashes are those
// of the finished files.
void FinishBuild(QEL::Index::cIndex& index, cBuildRecord& record,
                 const std::string& navigationPath, const QEL::Index::cIndexMetadata& metadata) {
  record.AddFiles(navigationPath, metadata, index.BlockHash());
  record.Write(navigationPath);
  index.SetBlockChecksums(record.Checksums());
}

void EndAfterCreation() {
  // As Fatal ends: the index is closed and written; no static destructor runs while TBB
  // workers may still be about.
  std::cout.flush();
  // _Exit flushes no buffers, so both C++ and C output must be flushed by hand; a null argument
  // flushes every open C output stream.
  std::fflush(nullptr);
  std::_Exit(0);
}

void FinishBuilder(cFastaSource& source, std::uint64_t indexedPeptides, const char* indexPath) {
  FinishBuilder(*LP, source, indexedPeptides, indexPath);
}

void FinishBuilder(spectrometrySettings& settings, cFastaSource& source,
                   std::uint64_t indexedPeptides, const char* indexPath) {
  if (settings.createOrSearch.value == 0) {
    // The build record vouches for the database, the digestion and the index's files, and the
    // build counted what it indexed: the database gives exactly the indexed peptides.
    settings.peptidesCount.value = static_cast<std::int32_t>(indexedPeptides);
  } else {
    const QEL::cPhaseTimer phase("count peptides");
    settings.CountPeptides(source);
  }
  // The count was narrowed to 32 signed bits, so it goes back through uint32 to avoid sign
  // extension: 3000000000 is stored as -1294967296 and comes back as 3000000000.
  const auto peptides =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(settings.peptidesCount.value));
  // After a build this compares the index with a fresh count of the database. In a search-only run
  // the count came from the index itself, so the two agree for any count below 2^32.
  if (indexedPeptides != peptides) {
    Fatal(
        Format("Index '%s' holds %llu peptides but the protein database gives %llu: it was "
               "built from another database or with other digestion settings.",
               indexPath, static_cast<unsigned long long>(indexedPeptides),
               static_cast<unsigned long long>(peptides)));
  }
  Print("\n");
}

}  // namespace index_builder

namespace {

// The primary mass-spectrometry distance of the settings over the source's residues, without
// modifier; a distanceType outside 0 to 6 ends the process with "No distance selected.".
std::unique_ptr<iDistance> MakeQueryDistance(const cFastaSource& source) {
  std::unique_ptr<iDistance> distance = QEL::Index::cDistanceFactory::ConstructDistance(
      GetMassSpecDistanceId(LP->distanceType.value));
  // Init belongs to the mass-spectrometry class, not to the interface the factory returns; the
  // cast pointer only borrows the object, which `distance` still owns.
  auto* massSpec = dynamic_cast<cMassSpecDistance*>(distance.get());
  assert(massSpec != nullptr);
  massSpec->Init(*LP, source.GetResidues(), nullptr, LP->distanceWeight.value);
  return distance;
}

}  // namespace

namespace {

// queryDistance null: the settings' distance, made after the title and the metadata.
void BuildSequentialScan(int createOrSearch, cFastaSource& source, const char* indexDirectory,
                         const char* indexName, cSeqIndexMetadata* metadata, cSeqIndex* index,
                         std::uint32_t blockSize, std::uint64_t cacheBytes,
                         const iDistance* queryDistance) {
  using namespace index_builder;
  const bool create = createOrSearch != 0;
  Print("SEQUENTIAL SCAN\n\n");
  CheckIndexLocation(indexDirectory, indexName);
  LockIndex(*index, NavigationPath(indexDirectory, indexName, "mseq"), create);
  // A block size above INT32_MAX came from a negative setting.
  if (blockSize > static_cast<std::uint32_t>(INT32_MAX) ||
      !metadata->SetParameters(
          blockSize, cDescriptorMetadata{cSeqIndexMetadata::kEntrySize, kPeptideDescriptorType})) {
    // The cast back to signed shows the setting as the user gave it: 4294967295 is printed as -1.
    Fatal(
        Format("sequentialBlockSize %d is too small: a block holds 8 bytes of header and at "
               "least one entry of %u bytes.",
               static_cast<std::int32_t>(blockSize), cSeqIndexMetadata::kEntrySize));
  }
  // Declared at function level because queryDistance may point into it until SetQueryDistance has
  // run.
  std::unique_ptr<iDistance> made;
  if (queryDistance == nullptr) {
    made = MakeQueryDistance(source);
    queryDistance = made.get();
  }
  metadata->SetResidues(source.GetResidues(), source.GetResidueCount());

  const QEL::cString path(NavigationPath(indexDirectory, indexName, "mseq"));
  // Only what shapes the stored file goes into the record. The query distance and the cache size
  // are not added, so a search-only run may use another distanceType or distanceWeight on the same
  // index without a rebuild.
  cBuildRecord record("sequential file");
  record.AddDatabase(*LP, source);
  record.AddDigestion(*LP);
  record.Add("sequentialBlockSize", static_cast<std::int32_t>(blockSize));
  BeginBuild(*index, record, path.Text(), create);
  if (create) {
    // A failed create shows as a failed open.
    (void)index->Create(QEL::cString(indexName), QEL::cString(DirectoryList(indexDirectory)),
                        QEL::cString(cSeqIndex::kExtensions), metadata);
    // Closed again so that the one Open below serves both paths, writable for a build and
    // read-only for a search.
    index->Close();
  }
  // A search-only run never writes the index.
  if (!index->Open(path, cacheBytes, metadata, /*readOnly=*/!create, /*preload=*/true)) {
    OpenFailed();
  }
  // The mass-spectrometry distances accept every object: the result only matters to others.
  (void)index->SetQueryDistance(*queryDistance);

  if (create) {
    Print("Indexing... \n");
    // A failure here ends the process after BeginBuild has removed the old record and before
    // FinishBuild writes a new one, so a later search-only run takes the index as incomplete.
    if (index->InsertFromSource(&source, 0, 0) != 0) {
      Fatal(
          Format("Indexing into '%s' failed: the source handed out an object that is not a "
                 "peptide of this database.",
                 path.Text()));
    }
    index->Close();
    FinishBuild(*index, record, path.Text(), *metadata);
    Print("\nSuccessfully created.\n");
    // A create-only run never gets past this call, so it does not reach the reopen or
    // FinishBuilder.
    if (createOrSearch == 1) {
      EndAfterCreation();
    }
    // Read-only: the files stay those the record vouches for.
    if (!index->Open(path, cacheBytes, metadata, /*readOnly=*/true, /*preload=*/true)) {
      OpenFailed();
    }
  }
  // On both paths the index is now open read-only.
  FinishBuilder(source, index->EntryCount(), path.Text());
}

}  // namespace

void CreateOrOpenSequentialScan(int createOrSearch, cFastaSource& source,
                                const char* indexDirectory, const char* indexName,
                                cSeqIndexMetadata* metadata, cSeqIndex* index,
                                std::uint32_t blockSize, std::uint64_t cacheBytes) {
  BuildSequentialScan(createOrSearch, source, indexDirectory, indexName, metadata, index, blockSize,
                      cacheBytes, nullptr);
}

void CreateOrOpenSequentialScan(int createOrSearch, cFastaSource& source,
                                const char* indexDirectory, const char* indexName,
                                cSeqIndexMetadata* metadata, cSeqIndex* index,
                                std::uint32_t blockSize, std::uint64_t cacheBytes,
                                const iDistance& queryDistance) {
  // A non-null pointer keeps BuildSequentialScan from making the distance of the settings.
  BuildSequentialScan(createOrSearch, source, indexDirectory, indexName, metadata, index, blockSize,
                      cacheBytes, &queryDistance);
}
