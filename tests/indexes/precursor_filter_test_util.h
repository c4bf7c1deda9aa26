#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/lib_string.h"
#include "index_harness.h"
#include "indexes/precursor_filter.h"
#include "massspec/peptide.h"
#include "support/temp_dir.h"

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
                         const std::string& directory, const std::string& residues,
                         std::uint32_t blockSize = cPrecursorFilterMetadata::kBlockSize,
                         const char* name = "pf") {
  ASSERT_TRUE(metadata.SetParameters(blockSize, {20, 3}));
  metadata.SetResidues(residues.c_str(), residues.size());
  ASSERT_TRUE(filter.Create(QEL::cString(name),
                            QEL::cString(directory + "," + directory + "," + directory),
                            QEL::cString(cPrecursorFilter::kExtensions), &metadata));
  filter.Close();
}

inline bool OpenFilter(cPrecursorFilter& filter, cPrecursorFilterMetadata& metadata,
                       const std::string& directory, std::uint64_t cacheBytes = 1 << 24,
                       bool readOnly = false, const char* name = "pf") {
  return filter.Open(QEL::cString(NavigationPath(directory, name)), cacheBytes, &metadata,
                     readOnly, /*preload=*/true);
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

}  // namespace pf_test
