#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distances/generic_distance_factory.h"
#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"

namespace distance_test {

using QEL::cByteArray;
using QEL::Index::cDescriptorObject;
using QEL::Index::iDistance;

// A descriptor object whose payload is `values` laid out little-endian.
template <typename T>
cDescriptorObject Object(std::int32_t id, const std::vector<T>& values) {
  return cDescriptorObject(id, values.data(), static_cast<std::uint32_t>(values.size() * sizeof(T)));
}

inline cDescriptorObject Text(std::int32_t id, const std::string& text) {
  return cDescriptorObject(id, text.data(), static_cast<std::uint32_t>(text.size()));
}

// A factory-made distance with `record` loaded as its parameters, cloned so that it computes.
inline std::unique_ptr<iDistance> LoadedClone(int id, cByteArray record) {
  std::unique_ptr<iDistance> prototype = QEL::Index::ConstructGenericDistance(id);
  record.ResetCursor();
  prototype->LoadParameters(&record);
  return prototype->Clone();
}

// The record {f64 first, u32 type, u32 dim} of the Lp, Jaccard and multi-descriptor distances.
inline cByteArray Record(double first, std::uint32_t type, std::uint32_t dim) {
  cByteArray record;
  record.WriteDouble(first);
  record.WriteUInt32(type);
  record.WriteUInt32(dim);
  return record;
}

// What `run` prints to standard output.
template <typename TRun>
std::string StdoutOf(TRun run) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace distance_test

// The statement must end the process with exit code 1 and print text matching `regex` to
// standard output (the fatal-error channel), which the death test sees on the error stream.
#define EXPECT_FATAL(statement, regex)                                      \
  EXPECT_EXIT(                                                              \
      {                                                                     \
        std::fflush(stdout);                                                \
        ::dup2(STDERR_FILENO, STDOUT_FILENO);                               \
        statement;                                                          \
      },                                                                    \
      ::testing::ExitedWithCode(1), regex)
