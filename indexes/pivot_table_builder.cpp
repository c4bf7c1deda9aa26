#include "indexes/pivot_table_builder.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>
#include <vector>

#include "distances/sp_modifier.h"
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
using QEL::Index::cDescriptorObject;
using QEL::Index::PivotTable::cPivotTable;
using QEL::Index::PivotTable::cPivotTableMetadata;
using QEL::Index::PivotTable::kStoreDistances;

namespace {

// Bytes of a block per pivot and besides: 4999 peptide entries of 20 + 8p bytes fit.
constexpr std::uint64_t kBlockBytesPerPivot = 40000;
constexpr std::uint64_t kBlockBytes = 100000;
// The metadata record (p x (20 + 8p) bytes of pivots and matrix) is read whole at every open.
constexpr int kMaxPivots = spectrometrySettings::kMaxPivotTablePivots;

}  // namespace

void CreateOrOpenPivotTable(int createOrSearch, cFastaSource& source, const char* indexDirectory,
                            const char* indexName, cPivotTableMetadata* metadata,
                            cPivotTable* table, std::uint64_t cacheBytes, int pivotCount,
                            int parallelIndexing, int batchSize) {
  using namespace index_builder;
  const bool create = createOrSearch != 0;
  Print("PIVOT TABLE\n\n");
  CheckIndexLocation(indexDirectory, indexName);
  LockIndex(*table, NavigationPath(indexDirectory, indexName, "mPT"), create);
  if (pivotCount < 0 || pivotCount > kMaxPivots) {
    Fatal(Format("pivotTablePivotsCount %d is out of range: a pivot table takes 0 to %d pivots.",
                 pivotCount, kMaxPivots));
  }
  if (create && parallelIndexing != 0 && batchSize < 1) {
    Fatal(
        Format("pivotTableParallelInsertCount %d is too small: parallel indexing loads at "
               "least one peptide per batch.",
               batchSize));
  }
  // "No distance selected." before anything is read or written.
  const int distanceId = GetMassSpecDistanceId(LP->distanceType.value);
  const auto p = static_cast<std::uint32_t>(pivotCount);
  const QEL::cString path(NavigationPath(indexDirectory, indexName, "mPT"));
  cBuildRecord record("pivot table");
  record.AddDatabase(*LP, source);
  record.AddDigestion(*LP);
  record.AddDistance(*LP, LP->distanceType.value);
  record.Add("pivotTablePivotsCount", pivotCount);
  record.Add("pivotsSampleSize", LP->pivotsSampleSize.value);
  record.Add("minPivotsDistances", LP->minPivotsDistances.value);

  std::vector<cDescriptorObject> pivots;
  // The pivots are drawn with a clock seed: the record and the output name it, so that a build
  // can be explained and, with the clock at that second, repeated.
  std::optional<std::int32_t> seed;
  if (create) {
    seed = source.SamplePivots(LP, p, pivots);
  }
  record.AddNote("pivot seed", seed.has_value() ? Format("%d", *seed) : "-");
  const auto blockSize = static_cast<std::uint32_t>(p * kBlockBytesPerPivot + kBlockBytes);
  const bool set =
      metadata->Set(blockSize, {kPeptidePersistentSize, kPeptideDescriptorType}, distanceId,
                    create ? pivots.data() : nullptr, p, 1.0, kStoreDistances);
  assert(set);  // the block size holds 4999 entries, the factory knows every distance id
  (void)set;
  auto* distance = dynamic_cast<cMassSpecDistance*>(metadata->Distance());
  assert(distance != nullptr);
  // The distance keeps a clone of the modifier.
  const QEL::Index::TriGen::cFractionalPowerModifier modifier(LP->distanceModifier.value);
  distance->Init(*LP, source.GetResidues(), &modifier, LP->distanceWeight.value);
  if (create) {
    metadata->ComputePivotDistanceMatrix();
  }
  Print(Format("blockSize: %u\n", blockSize));
  Print(Format("entryPersistentSize: %u\n", metadata->EntrySize()));
  if (seed.has_value()) {
    Print(Format("pivot seed: %d\n", *seed));
  }
  metadata->SetResidues(source.GetResidues(), source.GetResidueCount());

  BeginBuild(*table, record, path.Text(), create);
  if (create) {
    // A failed create shows as a failed open.
    (void)table->Create(QEL::cString(indexName), QEL::cString(DirectoryList(indexDirectory)),
                        QEL::cString(cPivotTable::kExtensions), metadata);
    table->Close();
  }
  // A search-only run never writes the table.
  if (!table->Open(path, cacheBytes, metadata, /*readOnly=*/!create, /*preload=*/true)) {
    OpenFailed();
  }
  if (create) {
    Print("Indexing... \n");
    int status = 0;
    if (parallelIndexing != 0) {
      const auto batch = std::min(static_cast<std::uint32_t>(batchSize), kLargestBatch);
      std::vector<cDescriptorObject> objects(batch);
      std::vector<std::vector<double>> distances(batch);
      for (std::vector<double>& values : distances) {
        values.reserve(p);
      }
      status = table->BulkLoad(&source, objects, distances, static_cast<std::int32_t>(batch),
                               static_cast<std::uint32_t>(LP->numOfThreads.value), 0);
    } else {
      status = table->InsertFromSource(&source, 0, 0);
    }
    if (status != 0) {
      Fatal(
          Format("Indexing into '%s' failed: the source handed out an object that is not a "
                 "peptide of this database.",
                 path.Text()));
    }
    table->Close();
    FinishBuild(*table, record, path.Text(), *metadata);
    Print("\nSuccessfully created.\n");
    if (createOrSearch == 1) {
      EndAfterCreation();
    }
    // Read-only: the files stay those the record vouches for.
    if (!table->Open(path, cacheBytes, metadata, /*readOnly=*/true, /*preload=*/true)) {
      OpenFailed();
    }
  }
  FinishBuilder(source, table->EntryCount(), path.Text());
}
