/*
 * Builds the precursor-mass filter or opens an existing one, ending the process on failure. Both
 * paths share the lock, the metadata parameters and a build record of database and digestion
 * settings. A build then runs create, close, writable open, load, sort and close before the record
 * is finished, and a run that goes on to search reopens the filter read-only. The order matters:
 * the sort needs a writable filter, and Open refuses masses out of order.
 */
#include "indexes/precursor_filter_builder.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "foundation/fatal.h"
#include "foundation/lib_string.h"
#include "indexes/build_record.h"
#include "indexes/index_builder.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"

using QEL::Fatal;
using QEL::Format;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::PrecursorFilter::cPrecursorFilter;
using QEL::Index::PrecursorFilter::cPrecursorFilterMetadata;

void CreateOrOpenPrecursorFilter(int createOrSearch, cFastaSource& source,
                                 const char* indexDirectory, const char* indexName,
                                 cPrecursorFilterMetadata* metadata, cPrecursorFilter* filter,
                                 std::uint64_t cacheBytes, int parallelIndexing, int batchSize) {
  using namespace index_builder;
  const bool create = createOrSearch != 0;
  Print("PRECURSOR MASS FILTER\n\n");
  CheckIndexLocation(indexDirectory, indexName);
  LockIndex(*filter, NavigationPath(indexDirectory, indexName, "mPT"), create);
  // SetParameters accepts this identifier and drops it, so the stored filter does not depend on
  // the distance chosen.
  const int distanceId = GetMassSpecDistanceId(LP->distanceType.value);
  const bool set = metadata->SetParameters(
      cPrecursorFilterMetadata::kBlockSize,
      cDescriptorMetadata{kPeptidePersistentSize, kPeptideDescriptorType}, distanceId);
  assert(set);
  (void)set;
  Print(Format("blockSize: %u\n", metadata->BlockSize()));
  Print(Format("entryPersistentSize: %u\n", metadata->ObjectPersistentSize()));
  // Checked before BeginBuild and Create, so a bad batch size is reported before the filter's
  // files are created. One-by-one loading ignores batchSize.
  if (create && parallelIndexing != 0 && batchSize < 1) {
    Fatal(
        Format("pivotTableParallelInsertCount %d is too small: batch loading takes at least "
               "1 peptide per batch.",
               batchSize));
  }
  metadata->SetResidues(source.GetResidues(), source.GetResidueCount());

  const QEL::cString path(NavigationPath(indexDirectory, indexName, "mPT"));
  // The mass order follows the fixed modifications, which the digestion settings hold.
  cBuildRecord record("precursor mass filter");
  record.AddDatabase(*LP, source);
  record.AddDigestion(*LP);
  BeginBuild(*filter, record, path.Text(), create);
  if (create) {
    // A failed create shows as a failed open.
    (void)filter->Create(QEL::cString(indexName), QEL::cString(DirectoryList(indexDirectory)),
                         QEL::cString(cPrecursorFilter::kExtensions), metadata);
    filter->Close();
  }
  // A search-only run never writes the filter.
  if (!filter->Open(path, cacheBytes, metadata, /*readOnly=*/!create, /*preload=*/true)) {
    OpenFailed();
  }

  if (create) {
    Print("Indexing... \n");
    int status = 0;
    if (parallelIndexing != 0) {
      // The cast cannot wrap, because a batch size below 1 has already ended the run. Larger
      // requests are capped at kLargestBatch.
      const auto batch = std::min(static_cast<std::uint32_t>(batchSize), kLargestBatch);
      std::vector<cDescriptorObject> objects(batch);
      std::vector<std::vector<double>> distances(batch);
      // The trailing 0 loads the whole source. The distance arrays and the thread count only
      // satisfy the signature, since the filter computes no distance while it is built.
      status = filter->BulkLoad(&source, objects, distances, batch, LP->numOfThreads.value, 0);
    } else {
      status = filter->InsertFromSource(&source, 0, 0);
    }
    if (status != 0) {
      Fatal(
          Format("Indexing into '%s' failed: the source handed out an object that is not a "
                 "peptide of this database.",
                 path.Text()));
    }
    // Must precede Close. The call stays outside the assert so that it still runs when NDEBUG
    // removes asserts.
    const bool sorted = filter->SortByPrecursorMass();
    assert(sorted);  // open for writing
    (void)sorted;
    filter->Close();
    FinishBuild(*filter, record, path.Text(), *metadata);
    Print("\nSuccessfully created.\n");
    // 1 stops after the build; another nonzero value, such as 2, goes on to reopen the filter for
    // searching.
    if (createOrSearch == 1) {
      EndAfterCreation();
    }
    // Read-only: the files stay those the record vouches for.
    if (!filter->Open(path, cacheBytes, metadata, /*readOnly=*/true, /*preload=*/true)) {
      OpenFailed();
    }
  }
  FinishBuilder(source, filter->GetEntryCount(), path.Text());
}
