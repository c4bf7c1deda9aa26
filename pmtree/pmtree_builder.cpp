#include "pmtree/pmtree_builder.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "distances/sp_modifier.h"
#include "foundation/fatal.h"
#include "foundation/lib_string.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/settings.h"

using QEL::Fatal;
using QEL::FatalExact;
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

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void Line(const std::string& text = std::string()) { Print(text + "\n"); }

// The files stay inside the directory and the multifile's comma-separated lists stay intact.
void CheckTreeLocation(const std::string& directory, const std::string& name) {
  const bool blankEdge = !directory.empty() && (std::isspace(static_cast<unsigned char>(
                                                    directory.front())) != 0 ||
                                                std::isspace(static_cast<unsigned char>(
                                                    directory.back())) != 0);
  if (directory.empty() || directory.find_first_of(",\n\r") != std::string::npos || blankEdge) {
    Fatal(Format("Invalid indexDir '%s': the index directory must be given, hold no ',' and "
                 "not begin or end with a blank.",
                 directory.c_str()));
  }
  if (name.empty() || name.find_first_of("/,\n\r") != std::string::npos ||
      name.find("..") != std::string::npos) {
    Fatal(Format("Invalid index name '%s': it must not hold '/', ',' or '..'.", name.c_str()));
  }
}

// A peptide reference {u64 begin, u64 end (inclusive)} inside the residues.
bool IsPeptideInside(const cDescriptorObject& object, std::uint64_t residueCount) {
  if (object.Size() != 16) {
    return false;
  }
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  for (int i = 7; i >= 0; --i) {
    begin = begin << 8 | object.Data()[i];
    end = end << 8 | object.Data()[8 + i];
  }
  return begin <= end && end < residueCount;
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
  CheckTreeLocation(directory, name);

  tree->mModifiersSet = true;
  source.Rewind(&settings);
  config->mLeafSelection = settings.leafSelection.value;
  config->mRIAttempts = settings.RIAttempts.value;
  if (config->mLeafSelection < 0 || config->mLeafSelection > 2) {
    Fatal(Format("leafSelection %d is not 0 (single-way), 1 (multi-way) or 2 (multi-way "
                 "preferring leaves with room).",
                 config->mLeafSelection));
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
  const cPrecomputedModifier precomputed(&fractional, precision);
  const bool usePrecomputed = settings.usePrecomputedModifier.value != 0;
  cModifierList modifiers;
  for (const float weight : weights) {
    const cFractionalPowerModifier element(weight);
    if (usePrecomputed) {
      modifiers.push_back(std::make_unique<cPrecomputedModifier>(&element, precision));
    } else {
      modifiers.push_back(element.Clone());
    }
  }

  const cDescriptorMetadata descriptor{20, 3};
  const auto nodeSizeType = static_cast<std::uint32_t>(settings.nmtreeNodeSizeType.value);
  const auto nodeSize = static_cast<std::uint32_t>(settings.nmtreeNodeSize.value);
  cNodeGeometry geometry;
  std::string problem;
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
  metadata->SetModifiers(usePrecomputed ? static_cast<const cSPModifier*>(&precomputed)
                                        : static_cast<const cSPModifier*>(&fractional),
                         modifiers);
  metadata->ResetDistanceComputations();
  // Every stored peptide must point into this database's residues.
  const std::uint64_t residueCount = source.GetResidueCount();
  metadata->mObjectCheck = [residueCount](const cDescriptorObject& object) {
    return IsPeptideInside(object, residueCount);
  };

  Line();
  Line(Format("Inner node capacity: %u", metadata->InnerNodeCapacity()));
  Line(Format("Leaf node capacity: %u", metadata->LeafNodeCapacity()));
  Line();

  const std::string directoryList =
      directory + "," + directory + "," + directory + "," + directory;
  const std::string navigationPath = directory + "/" + name + ".navi";
  if (createOrSearch != 0) {
    const bool created = tree->Create(QEL::cString(name.c_str()),
                                      QEL::cString(directoryList.c_str()),
                                      QEL::cString(cPMTree::kExtensions), metadata);
    (void)created;  // a failed creation shows as the failed open below
    tree->Close();
    Line("Indexing... ");
    if (!tree->Open(QEL::cString(navigationPath.c_str()), cacheBytes, metadata,
                    /*readOnly=*/false, /*preload=*/false)) {
      Fatal("Unable to open the index !");
    }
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
    tree->Close();
    Line();
    Line("Successfully created.");
    if (createOrSearch == 1 && settings.gwt.value == 0) {
      std::cout.flush();
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }

  if (!tree->Open(QEL::cString(navigationPath.c_str()), cacheBytes, metadata,
                  /*readOnly=*/true, /*preload=*/false)) {
    Fatal("Unable to open the index !");
  }
  Line(Format("height: %u", metadata->mHeight));
  Line(Format("blocks: %u", metadata->BlockCount()));
  if (settings.queryInnerPivotsCount.value > settings.innerPivotsCount.value ||
      settings.queryLeafPivotsCount.value > settings.leafPivotsCount.value) {
    FatalExact("Error: queryPivotsCount > pivotsCount");
  }
  cPMTreeMetadata::QueryInnerPivotsCount =
      static_cast<std::uint32_t>(settings.queryInnerPivotsCount.value);
  cPMTreeMetadata::QueryLeafPivotsCount =
      static_cast<std::uint32_t>(settings.queryLeafPivotsCount.value);
  tree->PoolManager().SelectModifier(settings.selectedModifier.value);
  settings.CountPeptides(source);
  const auto peptides = static_cast<std::uint32_t>(settings.peptidesCount.value);
  if (metadata->mObjectCount != peptides) {
    Fatal(Format("Index '%s' holds %u peptides but the protein database gives %u: it was built "
                 "from another database or with other digestion settings.",
                 navigationPath.c_str(), metadata->mObjectCount, peptides));
  }
  Line();
}
