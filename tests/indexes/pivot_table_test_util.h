#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/lib_string.h"
#include "indexes/pivot_table.h"
#include "massspec/peptide.h"
#include "seq_index_test_util.h"

namespace pivot_test {

using seq_test::VectorSource;

inline QEL::Index::cDescriptorObject Peptide(std::int32_t id, std::uint64_t begin,
                                             std::uint64_t length = 6) {
  QEL::Index::cDescriptorObject object;
  object.SetId(id);
  WritePeptidePayload(object, begin, begin + length - 1);
  return object;
}

inline std::string Output(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

// A metric on a line: a peptide sits at its begin offset, a spectrum at its precursor mass;
// the distance is the gap / 1000. A pivot at offset 0 bounds every distance exactly. Clones
// share one evaluation counter.
class cLineDistance final : public QEL::Index::iDistance {
 public:
  cLineDistance() : mEvaluations(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  static double Point(const QEL::Index::cDescriptorObject& object) {
    if (object.Size() == 16) {
      std::uint64_t begin = 0;
      for (int i = 7; i >= 0; --i) {
        begin = begin << 8 | object.Data()[i];
      }
      return static_cast<double>(begin);
    }
    float precursor = 0.0f;
    std::memcpy(&precursor, object.Data() + object.Size() - 4, 4);
    return precursor;
  }
  double Compute(const QEL::Index::cDescriptorObject& a,
                 const QEL::Index::cDescriptorObject& b) override {
    mEvaluations->fetch_add(1, std::memory_order_relaxed);
    return std::fabs(Point(a) - Point(b)) / 1000.0;
  }
  bool IsCompatible(const QEL::Index::cDescriptorMetadata* metadata) const override {
    return metadata != nullptr;
  }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(QEL::cByteArray* buffer) override { (void)buffer; }
  void SaveParameters(QEL::cByteArray* buffer) const override { (void)buffer; }
  std::unique_ptr<QEL::Index::iDistance> Clone() const override {
    return std::unique_ptr<QEL::Index::iDistance>(new cLineDistance(*this));
  }
  std::uint64_t Evaluations() const { return mEvaluations->load(); }

 private:
  cLineDistance(const cLineDistance& other) = default;
  std::shared_ptr<std::atomic<std::uint64_t>> mEvaluations;
};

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
  ASSERT_TRUE(
      table.Create(QEL::cString(name), QEL::cString(directory + "," + directory + "," + directory),
                   QEL::cString(QEL::Index::PivotTable::cPivotTable::kExtensions), &metadata));
  table.Close();
}

}  // namespace pivot_test
