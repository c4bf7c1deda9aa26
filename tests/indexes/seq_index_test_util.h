#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/lib_string.h"
#include "indexes/seq_index.h"
#include "support/temp_dir.h"

// Fatal messages go to standard output; death tests match the child's standard error.
#define EXPECT_FATAL(statement, regex)  \
  EXPECT_EXIT(                          \
      {                                 \
        test_support::StdoutToStderr(); \
        statement;                      \
      },                                \
      ::testing::ExitedWithCode(1), regex)

namespace seq_test {

// Hands out a list of objects (ids as stored in them).
class VectorSource : public QEL::Index::iDescriptorObjectSource {
 public:
  explicit VectorSource(std::vector<QEL::Index::cDescriptorObject> objects)
      : mObjects(std::move(objects)) {}
  void GetNext(QEL::Index::cDescriptorObject* object) override {
    if (mNext == mObjects.size()) {
      mEndOfSource = true;
      object->SetId(-1);
      object->Resize(0);
      return;
    }
    *object = mObjects[mNext++];
  }

 private:
  std::vector<QEL::Index::cDescriptorObject> mObjects;
  std::size_t mNext = 0;
};

inline std::string NavigationPath(const std::string& directory, const char* name = "seq") {
  return directory + "/" + name + ".mseq";
}

// Sets the metadata up for peptides of `residues` and creates the files of index `name` in
// the directory (the index is left created, not open).
inline void CreateIndex(QEL::Index::SeqIndex::cSeqIndex& index,
                        QEL::Index::SeqIndex::cSeqIndexMetadata& metadata,
                        const std::string& directory, std::uint32_t blockSize,
                        const std::string& residues, const char* name = "seq") {
  ASSERT_TRUE(metadata.SetParameters(blockSize, {20, 3}));
  metadata.SetResidues(residues.c_str(), residues.size());
  ASSERT_TRUE(index.Create(QEL::cString(name),
                           QEL::cString(directory + "," + directory + "," + directory),
                           QEL::cString(QEL::Index::SeqIndex::cSeqIndex::kExtensions), &metadata));
  index.Close();
}

}  // namespace seq_test
