#pragma once

// The fixture database of search_fixture.h loaded in this process (fixed carbamidomethyl C,
// every protein recording its digested peptides), job copies of its proteins and a query set of
// MGF records: the state the refinement and report phases start from, without an index.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/query_phase.h"
#include "massspec/fasta_source.h"
#include "massspec/modification.h"
#include "massspec/protein.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "search_fixture.h"

namespace app_test {

// The settings of the fixture search (those of cSearchSettings that the phases read).
inline void SetPhaseSettings(spectrometrySettings& settings) {
  settings.fastaSrc.value = "proteins.fasta";
  settings.enzyme.value = 0;
  settings.missedCleavageSites.value = 1;
  settings.pepMinMass.value = 400.0f;
  settings.pepMaxMass.value = 4000.0f;
  settings.minPeptideLength.value = 5;
  settings.maxPeptideLength.value = 40;
  settings.massErrorTolerance.value = 0.4f;
  settings.precursorUnits.value = 0;
  settings.precursorMassTolerance.value = 10.0f;
  settings.peakSelectionHeuristic.value = 0;
  settings.maxQueryPeaks.value = 100;
  settings.minPeaks.value = 5;
  settings.minPeakMass.value = 50.0f;
  settings.maxPeakMass.value = 3000.0f;
  settings.ionTypes.value = 2;
  settings.distanceType.value = 1;
  settings.secondaryDistanceType.value = 1;
  settings.indexOfRoot.value = 1;
  settings.invertedIndexOfRoot.value = 1.0f;
  settings.finalRank.value = 1.0f;
  settings.bestPeptides.value = 3;
  settings.kNN.value = 10;
  settings.numOfUsedkNN.value = 10;
}

class cPhaseFixture {
 public:
  // fasta: the database text (the fixture's three proteins unless another is given).
  explicit cPhaseFixture(const std::string& fasta = kFixtureFasta) {
    SetPhaseSettings(mSettings);
    SetFixedModifications("C(Carbamidomethyl)57.021464");
    std::istringstream in(fasta);
    testing::internal::CaptureStdout();
    mSource.Load(&mSettings, in, 0);
    testing::internal::GetCapturedStdout();
    mSource.SetProteins(proteinArrays[0].data(), /*recordPeptides=*/true);
    QEL::Index::cDescriptorObject object;
    do {
      mSource.GetNext(&object);
    } while (!mSource.mEndOfSource);
    mProteins = proteinArrays[0];
  }
  ~cPhaseFixture() {
    FreeProteinDatabase();
    SetFixedModifications("");
  }
  cPhaseFixture(const cPhaseFixture&) = delete;
  cPhaseFixture& operator=(const cPhaseFixture&) = delete;

  // Loads MGF records into the query set, V slots per spectrum; returns the number of slots.
  int LoadSpectra(const std::string& mgf, int variants = 1,
                  const QEL::cArray<cModificationTable>& combinations = {}) {
    mQuerySet.Clear();
    mQuerySet.SetVariantsPerSpectrum(variants);
    return mQuerySet.LoadMgf(mgf + "\n", mSettings, combinations, -1, 0).slots;
  }

  // The first digested peptide of the job's proteins that spells the residues.
  cPeptide Peptide(const std::string& residues) const {
    for (const cProtein& protein : mProteins) {
      for (const cPeptide& peptide : protein.GetPeptides()) {
        if (peptide.ToString() == residues) {
          return peptide;
        }
      }
    }
    ADD_FAILURE() << "no digested peptide " << residues;
    return cPeptide();
  }

  // The secondary distance of the fixture search (the spectral angle).
  std::unique_ptr<cMassSpecDistance> Distance() const {
    return MakeMassSpecDistance(mSettings.secondaryDistanceType.value, mSettings, residueBuffer,
                                nullptr, 0.5f);
  }

  spectrometrySettings mSettings;
  cFastaSource mSource;
  std::vector<cProtein> mProteins;  // the job's copies
  cQuerySet mQuerySet;
};

}  // namespace app_test
