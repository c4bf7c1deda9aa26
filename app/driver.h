#pragma once

// The search driver: setup and program-mode dispatch, the search job and close.
//
// Road of a run (RunProgram calls the three stages in order, on the main thread):
//   LoadSettingsAndOpenIndex  settings into LP, fixed modifications, the FASTA database, the
//                             job's settings copy, the modifier-weight lists, then by
//                             programMode the index (built and/or opened) or an experiment
//                             that ends the process;
//   ProcessQuerySet           one search job from the MGF file to the reports and statistics
//                             (query phase and clustering in query_phase.h);
//   CloseIndexes              closes the index and frees what setup made.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <tbb/task_group.h>

#include "app/program.h"
#include "app/search_job.h"
#include "foundation/array.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"
#include "indexes/pivot_table.h"
#include "indexes/precursor_filter.h"
#include "indexes/seq_index.h"
#include "massspec/fasta_source.h"
#include "massspec/modification.h"
#include "massspec/settings.h"
#include "pmtree/pmtree.h"
#include "pmtree/pmtree_metadata.h"
#include "pmtree/pmtree_node.h"

// The run of the program, as RunProgram drives it.
std::unique_ptr<iSearchRun> MakeSearchRun();

// The block cache budget of every index of the run: cacheSize MiB, at least 1 MiB.
std::uint64_t CacheBudgetBytes(int cacheSize);

class cSearchDriver final : public iSearchRun {
 public:
  // The modifier-weight lists, one per distance type 0 to 6.
  static constexpr int kDistanceTypeCount = spectrometrySettings::kDistanceTypeCount;

  cSearchDriver();
  ~cSearchDriver() override;
  cSearchDriver(const cSearchDriver&) = delete;
  cSearchDriver& operator=(const cSearchDriver&) = delete;

  void LoadSettingsAndOpenIndex(const cCommandLine& commandLine) override;
  void ProcessQuerySet(int job) override;
  void CloseIndexes() override;

  cSearchJob& Job(int job) { return *mJobs[static_cast<std::size_t>(job)]; }
  // The definitions parsed from fixedPTMs, in list order.
  const QEL::cArray<cModification>& FixedModifications() const { return mFixedModifications; }
  // The weight list of a distance type (0 to 6).
  const std::vector<float>& ModifierWeights(int distanceType) const {
    return mModifierWeights[static_cast<std::size_t>(distanceType)];
  }
  std::uint64_t CacheBytes() const { return mCacheBytes; }

  // The open index of the program mode and its metadata; null before setup.
  QEL::Index::cSimilarityIndex* SelectedIndex() const;
  QEL::Index::cSimilarityIndexMetadata* SelectedMetadata() const;

 private:
  // OpenMS's tables for the idXML writer, loaded on a worker while the index opens and the
  // spectra are searched (PrepareIdXMLWriting); waited for before the reports and at close.
  void StartIdXMLPreparation();
  void WaitForIdXMLPreparation();
  std::unique_ptr<tbb::task_group> mIdXMLPreparation;

  // LP: the process-wide settings; setup makes them and close deletes them.
  std::unique_ptr<spectrometrySettings> mSettings;
  // The peptide source over the FASTA database (residueBuffer and proteinArrays).
  cFastaSource mSource;
  QEL::cArray<cModification> mFixedModifications;
  std::uint64_t mCacheBytes = 0;
  std::array<std::vector<float>, kDistanceTypeCount> mModifierWeights;

  // Program mode 0.
  std::unique_ptr<QEL::Index::SeqIndex::cSeqIndexMetadata> mSeqMetadata;
  std::unique_ptr<QEL::Index::SeqIndex::cSeqIndex> mSeqIndex;
  // Program mode 1.
  std::unique_ptr<QEL::Index::PivotTable::cPivotTableMetadata> mPivotMetadata;
  std::unique_ptr<QEL::Index::PivotTable::cPivotTable> mPivotTable;
  // Program mode 8.
  std::unique_ptr<QEL::Index::PrecursorFilter::cPrecursorFilterMetadata> mFilterMetadata;
  std::unique_ptr<QEL::Index::PrecursorFilter::cPrecursorFilter> mFilter;
  // Program mode 2: one tree (four in the front-end mode), each with its insertion policy,
  // metadata and settings copy, over the two node caches that all trees share.
  void OpenTrees();
  std::size_t SelectedTree() const;
  std::vector<QEL::Index::PMTree::cPMTreeInsertConfig> mTreeConfigs;
  std::vector<std::unique_ptr<QEL::Index::PMTree::cPMTreeMetadata>> mTreeMetadata;
  std::unique_ptr<QEL::Index::PMTree::cPMTreeInnerNodeCache> mInnerNodeCache;
  std::unique_ptr<QEL::Index::PMTree::cPMTreeLeafNodeCache> mLeafNodeCache;
  std::vector<std::unique_ptr<QEL::Index::PMTree::cPMTree>> mTrees;
  std::vector<std::unique_ptr<spectrometrySettings>> mTreeSettings;

  std::vector<std::unique_ptr<cSearchJob>> mJobs;
};
