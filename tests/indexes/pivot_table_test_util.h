#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/lib_string.h"
#include "indexes/pivot_table.h"
#include "seq_index_test_util.h"

namespace pivot_test {

using seq_test::VectorSource;

// Bytes of an entry of a peptide table with p pivots in the storage mode.
inline std::uint32_t EntrySize(std::uint32_t p, std::uint32_t mode) {
  return 20 + (mode == 0 ? 8 : mode == 1 ? 4 : 12) * p;
}

// p of the objects, spread over them, as pivots (copies with their ids).
inline std::vector<QEL::Index::cDescriptorObject> PivotsOf(
    const std::vector<QEL::Index::cDescriptorObject>& objects, std::uint32_t p) {
  std::vector<QEL::Index::cDescriptorObject> pivots;
  for (std::uint32_t i = 0; i < p; ++i) {
    pivots.push_back(objects[(i * 37 + 11) % objects.size()]);
  }
  return pivots;
}

inline std::string NavigationPath(const std::string& directory, const char* name = "pt") {
  return directory + "/" + name + ".mPT";
}

// Creates the files of table `name` in the directory for the metadata (which Set has
// prepared); the table is left created, not open.
inline void CreateTable(QEL::Index::PivotTable::cPivotTable& table,
                        QEL::Index::PivotTable::cPivotTableMetadata& metadata,
                        const std::string& directory, const char* name = "pt") {
  ASSERT_TRUE(table.Create(QEL::cString(name),
                           QEL::cString(directory + "," + directory + "," + directory),
                           QEL::cString(QEL::Index::PivotTable::cPivotTable::kExtensions),
                           &metadata));
  table.Close();
}

}  // namespace pivot_test
