#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "massspec/fasta_source.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"

// Fatal messages go to standard output; the death test matches the regex against what the
// child writes to standard error, so the child sends its standard output there.
#define EXPECT_FATAL(statement, regex)                     \
  EXPECT_EXIT(                                             \
      {                                                    \
        std::fflush(stdout);                               \
        dup2(fileno(stderr), fileno(stdout));              \
        statement;                                         \
      },                                                   \
      ::testing::ExitedWithCode(1), regex)

namespace massspec_test {

// The bits of a float, to compare two bit for bit (zeros' signs and NaNs included).
inline std::uint32_t Bits(float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

inline void ClearFixedModifications() {
  for (int i = 0; i < kLetterTableSize; ++i) {
    fixedModificationMass[i] = 0.0f;
    fixedModificationLabel[i].clear();
  }
}

// Points residueBuffer at a text for the life of the scope, without fixed modifications.
class cResidueScope {
 public:
  explicit cResidueScope(std::string residues) : mResidues(std::move(residues)) {
    mSaved = residueBuffer;
    residueBuffer = mResidues.c_str();
    ClearFixedModifications();
  }
  ~cResidueScope() {
    residueBuffer = mSaved;
    ClearFixedModifications();
  }
  cResidueScope(const cResidueScope&) = delete;
  cResidueScope& operator=(const cResidueScope&) = delete;

 private:
  std::string mResidues;
  const char* mSaved = nullptr;
};

// Limits that let every peptide of two or more residues through.
inline void SetPermissiveLimits(spectrometrySettings& settings) {
  settings.fastaSrc.value = "test.fasta";
  settings.pepMinMass.value = 0.0f;
  settings.pepMaxMass.value = 1.0e6f;
  settings.minPeptideLength.value = 0;
  settings.maxPeptideLength.value = 1000;
  settings.enzyme.value = 0;
  settings.missedCleavageSites.value = 0;
  settings.afterFirstMethionineInProtein.value = 0;
}

// Loads FASTA text into the global database, attaches array 0 (recording off), and returns what
// the loader printed.
inline std::string LoadFasta(cFastaSource& source, spectrometrySettings& settings,
                             const std::string& fasta, bool recordPeptides = false) {
  std::istringstream in(fasta);
  testing::internal::CaptureStdout();
  source.Load(&settings, in, 10000);
  const std::string printed = testing::internal::GetCapturedStdout();
  source.SetProteins(proteinArrays[0].data(), recordPeptides);
  return printed;
}

struct cDigested {
  int id;
  std::string sequence;
};

// One pass of the source, as "id:SEQUENCE" pairs.
inline std::vector<cDigested> DigestAll(cFastaSource& source) {
  std::vector<cDigested> peptides;
  QEL::Index::cDescriptorObject object;
  object.Resize(kPeptidePayloadSize);
  for (;;) {
    source.GetNext(&object);
    if (source.mEndOfSource) {
      EXPECT_EQ(object.Id(), -1);
      EXPECT_EQ(object.Size(), 0u);
      break;
    }
    EXPECT_EQ(object.Size(), kPeptidePayloadSize);
    const cPeptide peptide = cPeptide::FromPayload(object.Data());
    peptides.push_back({object.Id(), peptide.ToString()});
  }
  return peptides;
}

inline std::vector<std::string> Sequences(const std::vector<cDigested>& peptides) {
  std::vector<std::string> sequences;
  for (const cDigested& peptide : peptides) {
    sequences.push_back(peptide.sequence);
  }
  return sequences;
}

}  // namespace massspec_test
