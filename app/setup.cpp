// Setup and program-mode dispatch, and the close step.

#include <cassert>
#include <iostream>
#include <string>

#include "app/driver.h"
#include "foundation/fatal.h"
#include "foundation/runtime.h"
#include "indexes/index_builder.h"
#include "massspec/query_set.h"

using QEL::Fatal;
using QEL::Format;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;

namespace {

constexpr std::uint64_t kMiB = 1048576;
// The FASTA loader prints a progress line every this many proteins.
constexpr std::uint32_t kFastaProgressStep = 10000;

// A mode whose index or experiment this build does not hold: its name ends the "Program mode: "
// line, then one line says so.
[[noreturn]] void ModeNotAvailable(const char* name, unsigned mode) {
  std::cout << name << std::endl;
  Fatal(Format("Program mode %u (%s) is not available in this build.", mode, name));
}

}  // namespace

std::uint64_t CacheBudgetBytes(int cacheSize) {
  const std::int64_t bytes = static_cast<std::int64_t>(cacheSize) * static_cast<std::int64_t>(kMiB);
  return bytes < static_cast<std::int64_t>(kMiB) ? kMiB : static_cast<std::uint64_t>(bytes);
}

void cSearchDriver::LoadSettingsAndOpenIndex(const cCommandLine& commandLine) {
  // The command line's positional form is refused before the library starts.
  assert(!commandLine.positional);
  mSettings = std::make_unique<spectrometrySettings>();
  LP = mSettings.get();
  std::cout << "Loading settings: " << commandLine.argv[1] << std::endl;
  LP->LoadFromFile(commandLine.argv[1], /*echo=*/false);
  std::cout << std::endl;

  // The thread count as the loops really get it (0 and -1 select the automatic count), so that
  // pools sized from it fit the workers.
  LP->numOfThreads.value = QEL::EffectiveThreadCount();
  LP->invertedIndexOfRoot.value = 1.0f / static_cast<float>(LP->indexOfRoot.value);

  // The per-letter tables that every peptide mass reads, before the database is loaded.
  SetFixedModifications(LP->fixedPTMs.value, &mFixedModifications);

  mCacheBytes = CacheBudgetBytes(LP->cacheSize.value);
  mSource.Load(LP, kFastaProgressStep);
  mSource.SetProteins(proteinArrays[0].data(), LP->singlePeptides.value != 1);
  for (const std::unique_ptr<cSearchJob>& job : mJobs) {
    job->settings.Assign(*LP);
  }

  const std::string* weightLists[kDistanceTypeCount] = {
      &LP->modifiersHausdorff.value,          &LP->modifiersCosine.value,
      &LP->modifiersPrecursorHausdorff.value, &LP->modifiersPrecursorCosine.value,
      &LP->modifiersHyperscore.value,         &LP->modifiersPrecursorHyperscore.value,
      &LP->modifiersSPC.value};
  for (int type = 0; type < kDistanceTypeCount; ++type) {
    ParseFloatList(*weightLists[type], mModifierWeights[static_cast<std::size_t>(type)]);
  }

  std::cout << "Program mode: " << std::flush;
  const auto mode = static_cast<unsigned>(LP->programMode.value);
  switch (mode) {
    case 0:
      mSeqMetadata = std::make_unique<cSeqIndexMetadata>();
      mSeqIndex = std::make_unique<cSeqIndex>();
      CreateOrOpenSequentialScan(LP->createOrSearch.value, mSource, LP->indexDir.value.c_str(),
                                 LP->sequentialFileName.value.c_str(), mSeqMetadata.get(),
                                 mSeqIndex.get(),
                                 static_cast<std::uint32_t>(LP->sequentialBlockSize.value),
                                 mCacheBytes);
      return;
    case 1:
      ModeNotAvailable("PIVOT TABLE", mode);
    case 2:
      ModeNotAvailable("NM-TREE", mode);
    case 3:
      ModeNotAvailable("TRIGEN", mode);
    case 4:
      ModeNotAvailable("TRIANGLE TEST", mode);
    case 5:
      ModeNotAvailable("HISTOGRAM", mode);
    case 6:
      ModeNotAvailable("PRECURSOR MASS", mode);
    case 7:
      Fatal("Not implemented.");
    case 8:
      ModeNotAvailable("PRECURSOR MASS FILTER", mode);
    default:
      Fatal("No program mode has been selected.");
  }
}

QEL::Index::cSimilarityIndex* cSearchDriver::SelectedIndex() const {
  return mSettings && mSettings->programMode.value == 0 ? mSeqIndex.get() : nullptr;
}

QEL::Index::cSimilarityIndexMetadata* cSearchDriver::SelectedMetadata() const {
  return mSettings && mSettings->programMode.value == 0 ? mSeqMetadata.get() : nullptr;
}

void cSearchDriver::CloseIndexes() {
  if (mSettings && mSettings->programMode.value == 0 && mSeqIndex) {
    std::cout << "\nclosing sequential file..." << std::flush;
    mSeqIndex->Close();
    // The index goes before the metadata it points to.
    mSeqIndex.reset();
    mSeqMetadata.reset();
  }
  FreeProteinDatabase();
  LP = nullptr;
  mSettings.reset();
  for (std::vector<float>& weights : mModifierWeights) {
    weights.clear();
  }
  mFixedModifications.Clear();
}
