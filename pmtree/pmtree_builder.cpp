/*
 * Takes one settings record through checks, metadata setup, an optional build and a final
 * read-only open. The leaf policy, pivot counts, table precision, node size and weight list are
 * checked before BeginBuild, so a bad value ends the run before the index is created. The metadata
 * object carries the node geometry, distance, modifiers and object check into both Create and
 * Open, so it has to be complete by then. Build and search-only runs meet at the same read-only
 * open at the end. Failures end the process, and the code after each check relies on that.
 */
#include "pmtree/pmtree_builder.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <string>

#include "distances/sp_modifier.h"
#include "foundation/fatal.h"
#include "foundation/lib_string.h"
#include "indexes/build_record.h"
#include "indexes/index_builder.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/settings.h"

using QEL::Fatal;
using QEL::Format;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::PMTree::cModifierList;
using QEL::Index::PMTree::cNodeGeometry;
using QEL::Index::PMTree::cPMTree;
using QEL::Index::PMTree::cPMTreeBulkInsertionBatch;
using QEL::Index::PMTree::cPMTreeInsertConfig;
using QEL::Index::PMTree::cPMTreeMetadata;
using QEL::Index::PMTree::GetTimeMs;
using QEL::Index::TriGen::cFractionalPowerModifier;
using QEL::Index::TriGen::cPrecomputedModifier;
using QEL::Index::TriGen::cSPModifier;

namespace {

void Line(const std::string& text = std::string()) { index_builder::Print(text + "\n"); }

// A peptide reference {u64 begin, u64 end (inclusive)} inside the residues.
bool IsPeptideInside(const cDescriptorObject& object, std::uint64_t residueCount) {
  // The size test comes first because the loop below reads bytes 0 to 15 of the payload.
  if (object.Size() != 16) {
    return false;
  }
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // Both numbers are stored low byte first, so the loop runs from byte 7 down and shifts the
  // earlier bytes up. Payload bytes 5, 1, 0, 0, 0, 0, 0, 0 give begin = 1 * 256 + 5 = 261.
  for (int i = 7; i >= 0; --i) {
    begin = begin << 8 | object.Data()[i];
    end = end << 8 | object.Data()[8 + i];
  }
  // The end is inclusive, so it must stay below the count: with 100 residues, {90, 99} passes
  // while {90, 100} and {7, 6} do not.
  return begin <= end && end < residueCount;
}

// One line when inner nodes are too small to branch (cPMTreeInsertConfig::
// SmallestBranchingCapacity), naming the smallest node size of this nodeSizeType that does;
// empty otherwise.
std::string BranchingWarning(const cPMTreeInsertConfig& config, std::uint32_t nodeSizeType,
                             std::uint32_t nodeSize, std::uint32_t persistentSize,
                             std::uint32_t innerCapacity) {
  const std::uint32_t branching = config.SmallestBranchingCapacity();
  if (branching == 0 || innerCapacity >= branching) {
    return std::string();
  }
  // Node sizes of every type are below this once they give the largest capacity (type 0 counts
  // bytes).
  const std::uint64_t largest =
      std::uint64_t{cPMTreeMetadata::kMaxCapacity} *
          QEL::Index::PMTree::cPMTreeRoutingEntry::GetPersistentSize(persistentSize) +
      cPMTreeMetadata::kNodeHeaderSize;
  cNodeGeometry geometry;
  std::string problem;
  // The search starts one above the current size, which is already known to give too few entries.
  // The sum is made in 64 bits so that it cannot wrap to 0.
  std::uint64_t size = std::uint64_t{nodeSize} + 1;
  // Tries one size after another, so the first hit is the smallest. A size that ComputeGeometry
  // refuses is passed over, and the short-circuit keeps its geometry from being read.
  while (!cPMTreeMetadata::ComputeGeometry(nodeSizeType, static_cast<std::uint32_t>(size),
                                           persistentSize, geometry, problem) ||
         geometry.mInnerCapacity < branching) {
    if (++size > largest) {
      return std::string();  // no node size of this type gives such nodes
    }
  }
  return Format("Warning: nmtreeNodeSize %u (nmtreeNodeSizeType %u) gives inner nodes of %u "
                "entries, too few to branch: a split may leave a node a single entry, and "
                "nothing keeps the tree's height logarithmic; nmtreeNodeSize %u is the smallest "
                "that leaves both nodes of every split at least 2 entries.",
                nodeSize, nodeSizeType, innerCapacity, static_cast<std::uint32_t>(size));
}

}  // namespace

void CreateOrOpenNMTree(spectrometrySettings& settings, cFastaSource& source, cPMTree* tree,
                        cPMTreeInsertConfig* config, cPMTreeMetadata* metadata,
                        std::uint64_t cacheBytes, const std::vector<float>& weights) {
  assert(tree != nullptr && config != nullptr && metadata != nullptr);
  Line("NM-TREE");

  const int createOrSearch = settings.createOrSearch.value;
  const std::string& directory = settings.indexDir.value;
  const std::string& name = settings.nmtreeFileName.value;
  index_builder::CheckIndexLocation(directory.c_str(), name.c_str());
  const std::string navigationPath =
      index_builder::NavigationPath(directory.c_str(), name.c_str(), "navi");
  index_builder::LockIndex(*tree, navigationPath, createOrSearch != 0);

  tree->mModifiersSet = true;
  source.Rewind(&settings);
  config->mLeafSelection = settings.leafSelection.value;
  config->mRIAttempts = settings.RIAttempts.value;
  // Checked here because ParallelInsertFromSource reports an unknown policy only through a printed
  // line and a false result, and the build below does not read that result.
  if (const std::string problem = config->LeafSelectionProblem(); !problem.empty()) {
    Fatal(problem);
  }

  // Pivots: the settings hold none (the counts are internal and always 0).
  const auto innerPivots = static_cast<std::uint32_t>(std::max(0, settings.innerPivotsCount.value));
  const auto leafPivots = static_cast<std::uint32_t>(std::max(0, settings.leafPivotsCount.value));
  if (innerPivots != 0 || leafPivots != 0) {
    Fatal("PM-tree pivots are not supported: innerPivotsCount and leafPivotsCount must be 0.");
  }

  // The index modifier and the alternative modifiers, one per weight.
  const cFractionalPowerModifier fractional(settings.toMetricModifierWeight.value);
  const std::int32_t precision = settings.precomputedModifierPrecision.value;
  const bool usePrecomputed = settings.usePrecomputedModifier.value != 0;
  // A precomputed modifier without tables would leave the distances unmodified.
  if (usePrecomputed && precision <= 0) {
    Fatal(Format("precomputedModifierPrecision %d is too small: usePrecomputedModifier 1 needs "
                 "tables of 1 to %d decimal digits.",
                 precision, cPrecomputedModifier::kMaxPrecision));
  }
  // Its tables (10^precision + 1 entries each) are built only for a tree that reads them.
  const std::unique_ptr<cPrecomputedModifier> precomputed =
      usePrecomputed ? std::make_unique<cPrecomputedModifier>(&fractional, precision) : nullptr;
  cModifierList modifiers;
  // The list keeps the order of the weights, since SelectModifier later picks by position: with
  // weights 0 and 0.5, index 1 means 0.5. The plain branch stores a clone because element ends
  // with each pass of the loop.
  for (const float weight : weights) {
    const cFractionalPowerModifier element(weight);
    if (usePrecomputed) {
      modifiers.push_back(std::make_unique<cPrecomputedModifier>(&element, precision));
    } else {
      modifiers.push_back(element.Clone());
    }
  }

  // A stored object takes 20 bytes: a 4-byte id and the 16-byte peptide reference that
  // IsPeptideInside decodes. Insertion from a source compares payload size + 4 with this number,
  // so the two must change together.
  const cDescriptorMetadata descriptor{20, 3};
  const auto nodeSizeType = static_cast<std::uint32_t>(settings.nmtreeNodeSizeType.value);
  const auto nodeSize = static_cast<std::uint32_t>(settings.nmtreeNodeSize.value);
  cNodeGeometry geometry;
  std::string problem;
  // Run ahead of Init for its message: Init only returns false, while this call says what is wrong
  // with the node size. The geometry itself is not used further here.
  if (!cPMTreeMetadata::ComputeGeometry(nodeSizeType, nodeSize, descriptor.mObjectPersistentSize,
                                        geometry, problem)) {
    Fatal(problem);
  }
  const int distanceId = GetMassSpecDistanceId(LP->distanceType.value);
  if (!metadata->Init(nodeSizeType, nodeSize, distanceId, descriptor, innerPivots, leafPivots,
                      1.0, nullptr)) {
    Fatal(Format("The PM-tree metadata cannot be set up for nmtreeNodeSize %u.", nodeSize));
  }
  auto* distance = dynamic_cast<cMassSpecDistance*>(metadata->Distance());
  assert(distance != nullptr);
  const cFractionalPowerModifier distanceModifier(settings.distanceModifier.value);
  distance->Init(settings, source.GetResidues(), &distanceModifier, settings.distanceWeight.value);
  if (weights.empty()) {
    // Refused before any file is made; the first line is the one the tree's pool would print.
    const int type = settings.distanceType.value;
    const char* key = spectrometrySettings::ModifierListKey(type);
    // An unknown distance type has ended the run when the distance was made.
    assert(key != nullptr);
    Fatal(Format("error - cPMTreePoolManager::SetModifiers\n"
                 "The modifier list %s of distanceType %d is empty: a PM-tree needs at least one "
                 "';'-separated weight (%s=0 keeps the distance as it is).",
                 key, type, key));
  }
  // The casts give both branches one type, as the conditional operator finds no common type for
  // pointers to two different derived classes.
  metadata->SetModifiers(usePrecomputed ? static_cast<const cSPModifier*>(precomputed.get())
                                        : static_cast<const cSPModifier*>(&fractional),
                         modifiers);
  metadata->ResetDistanceComputations();
  // Every stored peptide must point into this database's residues.
  const std::uint64_t residueCount = source.GetResidueCount();
  // The count is captured by value because the check stays in the metadata after this function has
  // returned.
  metadata->mObjectCheck = [residueCount](const cDescriptorObject& object) {
    return IsPeptideInside(object, residueCount);
  };

  Line();
  Line(Format("Inner node capacity: %u", metadata->InnerNodeCapacity()));
  Line(Format("Leaf node capacity: %u", metadata->LeafNodeCapacity()));
  if (const std::string warning =
          BranchingWarning(*config, nodeSizeType, nodeSize, descriptor.mObjectPersistentSize,
                           metadata->InnerNodeCapacity());
      !warning.empty()) {
    Line(warning);
  }
  Line();

  const std::string directoryList = directory + "," + index_builder::DirectoryList(directory.c_str());
  // The selected alternative modifier (selectedModifier, the weights list) only maps the
  // stored distances at search time: the tree does not depend on it.
  index_builder::cBuildRecord record("PM-tree");
  record.AddDatabase(settings, source);
  record.AddDigestion(settings);
  // Records LP's distance type, not this record's own, because that is the type the distance above
  // was made from.
  record.AddDistance(settings, LP->distanceType.value);
  record.Add("nmtreeNodeSizeType", settings.nmtreeNodeSizeType.value);
  record.Add("nmtreeNodeSize", settings.nmtreeNodeSize.value);
  record.Add("leafSelection", settings.leafSelection.value);
  record.Add("RIAttempts", settings.RIAttempts.value);
  record.Add("toMetricModifierWeight", settings.toMetricModifierWeight.value);
  record.Add("usePrecomputedModifier", settings.usePrecomputedModifier.value);
  // The precision has no effect without tables, so it is recorded as "-". Two runs with
  // usePrecomputedModifier 0 and precisions 3 and 5 therefore give the same entry, and changing an
  // unused setting does not make an index look different.
  record.Add("precomputedModifierPrecision",
             usePrecomputed ? Format("%d", precision) : std::string("-"));
  // The old build record goes before the tree is touched and FinishBuild writes the new one after
  // the last Close. A build that stops in between leaves no record, so a later search-only run
  // refuses the tree.
  index_builder::BeginBuild(*tree, record, navigationPath, createOrSearch != 0);
  if (createOrSearch != 0) {
    const bool created = tree->Create(QEL::cString(name.c_str()),
                                      QEL::cString(directoryList.c_str()),
                                      QEL::cString(cPMTree::kExtensions), metadata);
    (void)created;  // a failed creation shows as the failed open below
    tree->Close();
    Line("Indexing... ");
    if (!tree->Open(QEL::cString(navigationPath.c_str()), cacheBytes, metadata,
                    /*readOnly=*/false, /*preload=*/false)) {
      index_builder::OpenFailed();
    }
    // The batch lives only in this branch, and its waiting objects are inserted before
    // ParallelInsertFromSource returns, so none are left when it is destroyed. The last argument 0
    // means no limit on the number of objects. The time is printed in milliseconds, for the
    // parallel way only.
    if (settings.enableParallelIndexing.value != 0) {
      cPMTreeBulkInsertionBatch batch(config, settings.numOfThreads.value);
      const std::int32_t start = GetTimeMs();
      tree->ParallelInsertFromSource(&source, &batch, 0);
      const std::int32_t end = GetTimeMs();
      Line();
      Line(Format("index time: %d", end - start));
    } else {
      tree->InsertFromSource(&source, config, 0, -1, 0);
    }
    // The tree is closed before the record is written, so that the record is the last step of the
    // build.
    tree->Close();
    index_builder::FinishBuild(*tree, record, navigationPath, *metadata);
    Line();
    Line("Successfully created.");
    // Only the value 1 ends here, and only with gwt 0. Another non-zero value, such as 2, builds
    // the tree and goes on to open it for searching; 0 skips the whole build block.
    if (createOrSearch == 1 && settings.gwt.value == 0) {
      index_builder::EndAfterCreation();
    }
  }

  // A freshly built tree is opened again here, this time read-only, so searches start the same way
  // whether or not this run built it.
  if (!tree->Open(QEL::cString(navigationPath.c_str()), cacheBytes, metadata,
                  /*readOnly=*/true, /*preload=*/false)) {
    index_builder::OpenFailed();
  }
  Line(Format("height: %u", metadata->mHeight));
  Line(Format("blocks: %u", metadata->BlockCount()));
  // The pivot counts that get this far are 0 or below, so a query count of 1 already ends the run.
  if (settings.queryInnerPivotsCount.value > settings.innerPivotsCount.value ||
      settings.queryLeafPivotsCount.value > settings.leafPivotsCount.value) {
    Fatal("Error: queryPivotsCount > pivotsCount");
  }
  // These two counts are static members shared by all trees in the process, so a later call for
  // another tree overwrites them.
  cPMTreeMetadata::QueryInnerPivotsCount =
      static_cast<std::uint32_t>(settings.queryInnerPivotsCount.value);
  cPMTreeMetadata::QueryLeafPivotsCount =
      static_cast<std::uint32_t>(settings.queryLeafPivotsCount.value);
  // Must follow the setting of the modifiers, as the pool checks the index against its lists. An
  // index past the end changes nothing: with 3 weights, 5 leaves the earlier selection in force.
  tree->PoolManager().SelectModifier(settings.selectedModifier.value);
  index_builder::FinishBuilder(settings, source, metadata->mObjectCount, navigationPath.c_str());
}
