#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/lib_string.h"
#include "index_harness.h"
#include "indexes/precursor_filter.h"
#include "massspec/fasta_source.h"
#include "massspec/modification.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace pf_test {

using QEL::Index::cDescriptorObject;
using QEL::Index::PrecursorFilter::cPrecursorFilter;
using QEL::Index::PrecursorFilter::cPrecursorFilterMetadata;

inline std::string NavigationPath(const std::string& directory, const char* name = "pf") {
  return directory + "/" + name + ".mPT";
}
inline std::string DataChunkPath(const std::string& directory, const char* name = "pf") {
  return directory + "/" + name + ".mPT1";
}

// Sets the metadata up for peptides of `residues` and creates the files of filter `name` in the
// directory (the filter is left created, not open).
inline void CreateFilter(cPrecursorFilter& filter, cPrecursorFilterMetadata& metadata,
                         const std::string& directory, std::string_view residues,
                         std::uint32_t blockSize = cPrecursorFilterMetadata::kBlockSize,
                         const char* name = "pf") {
  ASSERT_TRUE(metadata.SetParameters(blockSize, {20, 3}));
  metadata.SetResidues(residues.data(), residues.size());
  ASSERT_TRUE(filter.Create(QEL::cString(name),
                            QEL::cString(directory + "," + directory + "," + directory),
                            QEL::cString(cPrecursorFilter::kExtensions), &metadata));
  filter.Close();
}

inline bool OpenFilter(cPrecursorFilter& filter, cPrecursorFilterMetadata& metadata,
                       const std::string& directory, std::uint64_t cacheBytes = 1 << 24,
                       bool readOnly = false, const char* name = "pf") {
  return filter.Open(QEL::cString(NavigationPath(directory, name)), cacheBytes, &metadata, readOnly,
                     /*preload=*/true);
}

// One stored entry as the data chunk holds it.
struct cStoredEntry {
  std::int32_t mId;
  std::uint64_t mBegin;
  std::uint64_t mEnd;
  bool operator==(const cStoredEntry& other) const {
    return mId == other.mId && mBegin == other.mBegin && mEnd == other.mEnd;
  }
};

inline cStoredEntry EntryOf(const cDescriptorObject& object) {
  return {object.Id(), index_harness::ReadUInt64(object.Data()),
          index_harness::ReadUInt64(object.Data() + 8)};
}

// Every entry of a data chunk file in position order, read with the block layout (id, count,
// entries of 20 bytes); the file must hold whole blocks, each naming its own id.
inline std::vector<cStoredEntry> ReadStoredEntries(const std::string& path,
                                                   std::uint32_t blockSize) {
  const std::vector<std::uint8_t> bytes = test_support::ReadBytes(path);
  EXPECT_EQ(bytes.size() % blockSize, 0u);
  std::vector<cStoredEntry> entries;
  for (std::size_t offset = 0; offset + blockSize <= bytes.size(); offset += blockSize) {
    QEL::cByteArray block;
    block.WriteBytes(bytes.data() + offset, blockSize);
    block.ResetCursor();
    std::int32_t id = 0;
    std::uint32_t count = 0;
    EXPECT_TRUE(block.ReadInt32(id) && block.ReadUInt32(count));
    EXPECT_EQ(static_cast<std::size_t>(id), offset / blockSize);
    for (std::uint32_t i = 0; i < count; ++i) {
      cStoredEntry entry{};
      EXPECT_TRUE(block.ReadInt32(entry.mId) && block.ReadUInt64(entry.mBegin) &&
                  block.ReadUInt64(entry.mEnd));
      entries.push_back(entry);
    }
  }
  return entries;
}

inline double MassOf(const cStoredEntry& entry, const char* residues) {
  return PeptideMass(residues, entry.mBegin, entry.mEnd);
}

// The entries after the sort of a filter that stored these: position p keeps the id stored at
// p and holds the p-th peptide in ascending order of [M+H]+, equal masses in stored order.
inline std::vector<cStoredEntry> SortedEntries(const std::vector<cStoredEntry>& stored,
                                               const char* residues) {
  std::vector<cStoredEntry> peptides = stored;
  std::stable_sort(peptides.begin(), peptides.end(),
                   [residues](const cStoredEntry& a, const cStoredEntry& b) {
                     return MassOf(a, residues) < MassOf(b, residues);
                   });
  for (std::size_t p = 0; p < stored.size(); ++p) {
    peptides[p].mId = stored[p].mId;
  }
  return peptides;
}

// The objects in ascending order of [M+H]+, equal masses in their order, ids kept: inserted in
// this order a filter is sorted without SortByPrecursorMass.
inline std::vector<cDescriptorObject> InMassOrder(std::vector<cDescriptorObject> objects,
                                                  const char* residues) {
  std::stable_sort(objects.begin(), objects.end(),
                   [residues](const cDescriptorObject& a, const cDescriptorObject& b) {
                     return MassOf(EntryOf(a), residues) < MassOf(EntryOf(b), residues);
                   });
  return objects;
}

inline std::vector<cStoredEntry> EntriesOf(const std::vector<cDescriptorObject>& objects) {
  std::vector<cStoredEntry> entries;
  for (const cDescriptorObject& object : objects) {
    entries.push_back(EntryOf(object));
  }
  return entries;
}

// LP pointed at settings of its own for the life of the scope, with the bundled protein
// database loaded into a FASTA source: tryptic, fixed carbamidomethyl C, and the distance and
// spectrum settings of the bundled run (fragments within 0.5 Da, peaks up to 2000 Da).
class cDemoDatabase {
 public:
  explicit cDemoDatabase(int missedCleavages = 1) : mSavedSettings(LP) {
    LP = &mSettings;
    mSettings.fastaSrc.value = std::string(test_paths::kDemoDir) + "/standards.fasta";
    mSettings.missedCleavageSites.value = missedCleavages;
    mSettings.minPeptideLength.value = 6;
    mSettings.maxPeptideLength.value = 30;
    mSettings.pepMinMass.value = 500.0f;
    mSettings.pepMaxMass.value = 4000.0f;
    mSettings.programMode.value = 8;
    mSettings.distanceType.value = 1;
    mSettings.ionTypes.value = 2;
    mSettings.minPeakMass.value = 0.0f;
    mSettings.maxPeakMass.value = 2000.0f;
    mSettings.massErrorTolerance.value = 0.5f;
    mSettings.peakSelectionHeuristic.value = 0;
    mSettings.maxQueryPeaks.value = 100;
    mSettings.minPeaks.value = 5;
    mSettings.precursorUnits.value = 1;
    mSettings.precursorMassTolerance.value = 3.0f;
    Load("C(Carbamidomethyl)57.021464");
  }
  ~cDemoDatabase() {
    FreeProteinDatabase();
    SetFixedModifications("");
    LP = mSavedSettings;
  }
  cDemoDatabase(const cDemoDatabase&) = delete;
  cDemoDatabase& operator=(const cDemoDatabase&) = delete;

  // Loads the database again with other fixed modifications.
  void Load(const std::string& fixedPTMs) {
    if (residueBuffer != nullptr) {
      FreeProteinDatabase();
    }
    SetFixedModifications(fixedPTMs);
    testing::internal::CaptureStdout();
    mSource.Load(&mSettings, 10000);
    testing::internal::GetCapturedStdout();
    mSource.SetProteins(proteinArrays[0].data(), false);
  }

  // Every peptide of a digestion pass: ids in generation order. Leaves the source rewound.
  std::vector<cStoredEntry> Digest() {
    std::vector<cStoredEntry> peptides;
    mSource.Rewind(&mSettings);
    cDescriptorObject object;
    for (mSource.GetNext(&object); !mSource.mEndOfSource; mSource.GetNext(&object)) {
      peptides.push_back(EntryOf(object));
    }
    mSource.Rewind(&mSettings);
    return peptides;
  }

  spectrometrySettings& Settings() { return mSettings; }
  cFastaSource& Source() { return mSource; }

 private:
  spectrometrySettings mSettings;
  spectrometrySettings* mSavedSettings;
  cFastaSource mSource;
};

}  // namespace pf_test
