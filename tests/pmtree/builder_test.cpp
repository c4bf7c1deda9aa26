// CreateOrOpenNMTree: program mode 2's builder over a small real digestion and the spectral
// angle distance.

#include "pmtree/pmtree_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "massspec/fasta_source.h"
#include "massspec/massspec_test_util.h"
#include "massspec/settings.h"
#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT

// Three proteins; trypsin with one missed cleavage gives a few dozen peptides.
const char kFasta[] =
    ">sp|P1|ALBU serum albumin fragment\n"
    "DTHKSEIAHRFKDLGEEHFKGLVLIAFSQYLQQCPFDEHVKLVNELTEFAKTCVADESHAGCEKSLHTLFGDELCKVASLR\n"
    ">sp|P2|MYG myoglobin fragment\n"
    "GLSDGEWQQVLNVWGKVEADIAGHGQEVLIRLFTGHPETLEKFDKFKHLKTEAEMKASEDLKKHGTVVLTALGGILKK\n"
    ">sp|P3|CYC cytochrome fragment\n"
    "GDVEKGKKIFVQKCAQCHTVEKGGKHKTGPNLHGLFGRKTGQAPGFTYTDANKNKGITWKEETLMEYLENPKKYIPGTK\n";

// Builds and opens trees in a temporary directory of its own, over the peptides of kFasta. Each
// test adjusts mSettings or mWeights, calls Run and then checks the printed text, the metadata or
// the tree. LP and residueBuffer are process-wide pointers that the fixture redirects, so both are
// saved before the constructor body runs and put back at teardown.
class PMTreeBuilder : public ::testing::Test {
 protected:
  PMTreeBuilder() : mSavedSettings(LP), mSavedResidues(residueBuffer) {
    massspec_test::ClearFixedModifications();
    // LP points into this fixture from here on, so the destructor must restore it before mSettings
    // is destroyed.
    LP = &mSettings;
    Configure(mSettings);
    massspec_test::LoadFasta(mSource, mSettings, kFasta);
    // Two weights make 0 and 1 the valid selectedModifier values; weight 0 keeps the distance as
    // it is.
    mWeights = {0.0f, 0.5f};
  }
  ~PMTreeBuilder() override {
    // The tree is null when a test called Run only inside a death test, because the child process
    // made that tree and not this one.
    if (mTree) {
      mTree->Close();
    }
    // The tree goes before the metadata it was opened with, and both go before the protein
    // database is freed.
    mTree.reset();
    mMetadata.reset();
    FreeProteinDatabase();
    // Put back after the database is freed, so the pointer ends as the fixture found it whatever
    // the free does to it.
    residueBuffer = mSavedResidues;
    LP = mSavedSettings;
  }

  void Configure(spectrometrySettings& settings) {
    massspec_test::SetPermissiveLimits(settings);
    settings.minPeptideLength.value = 4;
    settings.maxPeptideLength.value = 40;
    settings.pepMaxMass.value = 5000.0f;
    settings.missedCleavageSites.value = 1;
    // 2 builds the tree and leaves it open for searching; the tests also use 1, which builds and
    // then exits with code 0, and 0, which only opens a stored tree.
    settings.createOrSearch.value = 2;
    settings.indexDir.value = mDirectory.Path();
    settings.nmtreeFileName.value = "nm";
    settings.nmtreeNodeSizeType.value = 2;
    settings.nmtreeNodeSize.value = 6;  // leaves of 6, inner nodes of 4
    settings.distanceType.value = 1;    // spectral angle
    settings.distanceWeight.value = 0.5f;
    settings.massErrorTolerance.value = 0.4f;
    settings.ionTypes.value = 2;
    settings.indexOfRoot.value = 1;
    settings.invertedIndexOfRoot.value = 1.0f;
    settings.powPrecision.value = 100;
    settings.maxPeakMass.value = 2000.0f;
    settings.toMetricModifierWeight.value = 0.5f;
    settings.numOfThreads.value = 4;
  }

  // A fresh tree and metadata each run, as setup makes them; returns what the builder printed
  // (death tests let it print).
  std::string Run(bool capture = true) {
    // A test may call Run several times, for instance to build and then search, so the former tree
    // is closed before its files are opened again.
    if (mTree) {
      mTree->Close();
    }
    // The assignment destroys the former tree object, and with it the lock it holds, before the
    // builder is called below. Replacing the metadata comes second, so no tree outlives the
    // metadata it used.
    mTree = std::make_unique<cPMTree>(mInnerCache.get(), mLeafCache.get());
    mMetadata = std::make_unique<cPMTreeMetadata>();
    // A fresh configuration keeps values set by an earlier run from passing as results of this
    // one.
    mConfig = cPMTreeInsertConfig();
    if (capture) {
      testing::internal::CaptureStdout();
    }
    CreateOrOpenNMTree(mSettings, mSource, mTree.get(), &mConfig, mMetadata.get(), 1 << 20,
                       mWeights);
    return capture ? testing::internal::GetCapturedStdout() : std::string();
  }

  test_support::cTempDir mDirectory;
  spectrometrySettings mSettings;
  spectrometrySettings* mSavedSettings;
  const char* mSavedResidues;
  cFastaSource mSource;
  std::vector<float> mWeights;
  // Run hands the tree raw pointers to both caches. They are declared before mTree, so they are
  // destroyed after it.
  std::unique_ptr<cPMTreeInnerNodeCache> mInnerCache = MakeInnerNodeCache(nullptr);
  std::unique_ptr<cPMTreeLeafNodeCache> mLeafCache = MakeLeafNodeCache(nullptr);
  std::unique_ptr<cPMTreeMetadata> mMetadata;
  std::unique_ptr<cPMTree> mTree;
  cPMTreeInsertConfig mConfig;
};

// The fixture's inner nodes of 4 are too few to branch for sure.
const char kBranchingWarning[] =
    "Warning: nmtreeNodeSize 6 (nmtreeNodeSizeType 2) gives inner nodes of 4 entries, too few to "
    "branch: a split may leave a node a single entry, and nothing keeps the tree's height "
    "logarithmic; nmtreeNodeSize 15 is the smallest that leaves both nodes of every split at "
    "least 2 entries.\n";

TEST_F(PMTreeBuilder, CreatesFillsAndOpensForSearching) {
  const std::string out = Run();
  const std::uint32_t peptides = static_cast<std::uint32_t>(mSettings.peptidesCount.value);
  // More than 20 peptides cannot fit in one leaf of 6, which is why a height of at least 2 is
  // expected below.
  ASSERT_GT(peptides, 20u);
  EXPECT_EQ(mMetadata->mObjectCount, peptides);
  EXPECT_GE(mMetadata->mHeight, 2u);
  // The whole output is compared, blank lines included, so a change to the builder's wording or
  // order shows up here. The warning belongs to it because inner nodes of 4 are below the limit of
  // 10.
  EXPECT_EQ(out, std::string("NM-TREE\n\nInner node capacity: 4\nLeaf node capacity: 6\n") +
                     kBranchingWarning + "\nIndexing... \n" +
                     QEL::Format(".CENTROIDS(0.000000): %u\n 0, 0, ", peptides) +
                     "\nSuccessfully created.\n" +
                     QEL::Format("height: %u\nblocks: %u\n", mMetadata->mHeight,
                                 mMetadata->BlockCount()) +
                     "\n");
  EXPECT_TRUE(mTree->IsOpened());
  EXPECT_TRUE(mTree->IsReadOnly());
  EXPECT_EQ(mConfig.mLeafSelection, 0);
  // Every peptide is found again as its own nearest neighbour.
  mSource.Rewind(&mSettings);
  cDescriptorObject peptide;
  peptide.Resize(16);
  // The end flag is tested after each fetch, so the body never runs on the fetch that found the
  // source exhausted.
  for (mSource.GetNext(&peptide); !mSource.mEndOfSource; mSource.GetNext(&peptide)) {
    cResultList result;
    mTree->kNNQuery(&peptide, 1, &result);
    ASSERT_EQ(result.Count(), 1u);
    // Only the distance is checked, not the id that came back: another peptide at distance 0 would
    // be an equally valid nearest neighbour.
    EXPECT_EQ(result[0].mDistance, 0.0) << "peptide " << peptide.Id();
  }
}

// A search-only run opens the stored tree read-only: no write permission, nothing rewritten.
TEST_F(PMTreeBuilder, SearchOnlyRunOpensTheStoredTree) {
  Run();
  // Copied out now because the next Run replaces mMetadata.
  const std::uint32_t height = mMetadata->mHeight;
  const std::uint32_t blocks = mMetadata->BlockCount();
  mTree->Close();
  for (const char* extension : {"navi", "hdr", "piv", "pm1"}) {
    // Mode 0400 leaves the owner read permission only, so for an ordinary user an attempt to open
    // one of these files for writing fails.
    chmod((mDirectory / (std::string("nm.") + extension)).c_str(), 0400);
  }
  const std::vector<std::uint8_t> header = test_support::ReadBytes(mDirectory / "nm.hdr");
  mSettings.createOrSearch.value = 0;
  // Zeroed so that the comparison with mObjectCount below fails unless the opening run fills the
  // count in again.
  mSettings.peptidesCount.value = 0;
  const std::string out = Run();
  EXPECT_EQ(out, std::string("NM-TREE\n\nInner node capacity: 4\nLeaf node capacity: 6\n") +
                     kBranchingWarning + "\n" +
                     QEL::Format("height: %u\nblocks: %u\n", height, blocks) + "\n");
  EXPECT_EQ(mMetadata->mObjectCount, static_cast<std::uint32_t>(mSettings.peptidesCount.value));
  // Closed before the header is read again, so that anything written on closing would also show as
  // a difference.
  mTree->Close();
  EXPECT_EQ(test_support::ReadBytes(mDirectory / "nm.hdr"), header);
}

// Inner nodes of fewer than 10 entries (two balanced turns of a split) get one warning line
// naming the smallest node size of the same type that gives 10, whether the run builds or
// opens the tree.
TEST_F(PMTreeBuilder, WarnsOfInnerNodesTooSmallToBranch) {
  struct cCase {
    int mType;
    int mSize;
    const char* mSmallest;  // null: no warning
  };
  // The cases sit on both sides of each type's limit: 9 and 10 for type 1, 14 and 15 for type 2,
  // 411 and 412 for type 0. Size 3 shows that the suggested size stays 10 however far below it the
  // setting is.
  const cCase cases[] = {{1, 3, "10"},      {1, 9, "10"},    {1, 10, nullptr}, {2, 14, "15"},
                         {2, 15, nullptr},  {0, 411, "412"}, {0, 412, nullptr}};
  for (const cCase& c : cases) {
    SCOPED_TRACE(QEL::Format("nmtreeNodeSizeType %d, nmtreeNodeSize %d", c.mType, c.mSize));
    mSettings.nmtreeNodeSizeType.value = c.mType;
    mSettings.nmtreeNodeSize.value = c.mSize;
    // The build comes first, so that the opening run finds a tree made with the same node size.
    for (const int createOrSearch : {2, 0}) {
      mSettings.createOrSearch.value = createOrSearch;
      const std::string out = Run();
      const std::size_t at = out.find("Warning: nmtreeNodeSize ");
      if (c.mSmallest == nullptr) {
        EXPECT_EQ(at, std::string::npos) << out;
        // Continues with the next mode, not the next case, so the silence is checked for the
        // opening run too.
        continue;
      }
      ASSERT_NE(at, std::string::npos) << out;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      // A position of 0 means that the line starts with this text; the capacity is taken from the
      // metadata, so the warning must agree with the tree really made.
      EXPECT_EQ(line.find(QEL::Format("Warning: nmtreeNodeSize %d (nmtreeNodeSizeType %d) gives "
                                      "inner nodes of %u entries",
                                      c.mSize, c.mType, mMetadata->InnerNodeCapacity())),
                0u)
          << line;
      // The text on both sides of the number makes the match exact: a suggestion of 100 would not
      // pass for 10.
      EXPECT_NE(line.find(std::string("; nmtreeNodeSize ") + c.mSmallest + " is the smallest"),
                std::string::npos)
          << line;
    }
  }
}

TEST_F(PMTreeBuilder, ParallelIndexingStoresEveryPeptide) {
  mSettings.enableParallelIndexing.value = 1;
  const std::string out = Run();
  EXPECT_NE(out.find("\nindex time: "), std::string::npos) << out;
  // Equal counts show that no insertion was lost or doubled in the total when indexing in
  // parallel.
  EXPECT_EQ(mMetadata->mObjectCount, static_cast<std::uint32_t>(mSettings.peptidesCount.value));
}

TEST_F(PMTreeBuilder, SelectedModifierBeyondTheWeightsKeepsTheFirst) {
  // With two weights the last valid index is 1, so 2 is just out of range and falls back to 0.
  mSettings.selectedModifier.value = 2;
  Run();
  EXPECT_EQ(mTree->PoolManager().Context(0).mSelectedModifier, 0);
  mSettings.createOrSearch.value = 0;
  mSettings.selectedModifier.value = 1;
  Run();
  // An index in range is kept, and looking at context 5 instead of 0 shows that the selection
  // reaches more than the first context.
  EXPECT_EQ(mTree->PoolManager().Context(5).mSelectedModifier, 1);
}

TEST_F(PMTreeBuilder, CreateOnlyEndsWithCodeZero) {
  mSettings.createOrSearch.value = 1;
  // The statement runs in a child process whose stderr is matched, hence the redirected stdout.
  // The closing $ requires that nothing is printed after the success line.
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        Run(/*capture=*/false);
      },
      ::testing::ExitedWithCode(0), "Successfully created\\.\n$");
}

TEST_F(PMTreeBuilder, RefusedSettings) {
  struct cCase {
    const char* mName;
    // A plain function pointer is enough because the lambdas capture nothing; what they change
    // comes in as arguments.
    void (*mChange)(spectrometrySettings&, std::vector<float>&);
    const char* mMessage;
  };
  const cCase cases[] = {
      {"leaf selection", [](spectrometrySettings& s, std::vector<float>&) { s.leafSelection.value = 5; },
       "leafSelection 5 is not 0"},
      {"node size type", [](spectrometrySettings& s, std::vector<float>&) { s.nmtreeNodeSizeType.value = 7; },
       "nmtreeNodeSizeType 7 is not 0"},
      {"node size", [](spectrometrySettings& s, std::vector<float>&) { s.nmtreeNodeSize.value = 2; },
       "gives inner nodes of 1 and leaves of 2 entries"},
      {"directory", [](spectrometrySettings& s, std::vector<float>&) { s.indexDir.value = "a,b"; },
       "Invalid indexDir 'a,b'"},
      {"name", [](spectrometrySettings& s, std::vector<float>&) { s.nmtreeFileName.value = "../x"; },
       "Invalid index name '\\.\\./x'"},
      {"weights", [](spectrometrySettings&, std::vector<float>& w) { w.clear(); },
       "NM-TREE\nerror - cPMTreePoolManager::SetModifiers\n"
       "The modifier list modifiersCosine of distanceType 1 is empty: a PM-tree needs at least "
       "one ';'-separated weight \\(modifiersCosine=0 keeps the distance as it is\\)\\.\n$"},
      {"query pivots", [](spectrometrySettings& s, std::vector<float>&) { s.queryLeafPivotsCount.value = 1; },
       "Error: queryPivotsCount > pivotsCount\n$"},
      {"no tree",
       [](spectrometrySettings& s, std::vector<float>&) {
         // Search-only mode with a name that was never built, so there is nothing to open.
         s.createOrSearch.value = 0;
         s.nmtreeFileName.value = "missing";
       },
       "Unable to open the index !\n$"},
      {"distance", [](spectrometrySettings& s, std::vector<float>&) { s.distanceType.value = 9; },
       "No distance selected\\."},
      // It used to build precomputed modifiers of no table, which left distances unmodified.
      {"precomputed modifier without tables",
       [](spectrometrySettings& s, std::vector<float>&) {
         s.usePrecomputedModifier.value = 1;
         s.precomputedModifierPrecision.value = 0;
       },
       "^NM-TREE\nprecomputedModifierPrecision 0 is too small: usePrecomputedModifier 1 needs "
       "tables of 1 to 9 decimal digits\\.\n$"},
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE(c.mName);
    // Each change is made in the child process only, so the parent's settings and weights stay as
    // configured and the cases do not affect one another.
    EXPECT_EXIT(
        {
          test_support::StdoutToStderr();
          c.mChange(mSettings, mWeights);
          Run(/*capture=*/false);
        },
        ::testing::ExitedWithCode(1), c.mMessage);
  }
}

// A tree of other digestion settings is refused by its build record; a record taken from
// another build does not vouch for the tree's files.
TEST_F(PMTreeBuilder, TreeOfAnotherDatabaseIsRefused) {
  Run();
  mTree->Close();
  mTree.reset();  // the tree object holds the build's lock
  // The stored tree was built with 1 missed cleavage; this run now asks for 0.
  mSettings.missedCleavageSites.value = 0;
  mSettings.createOrSearch.value = 0;
  // Reads mSettings when called, so the second use below sees the settings changed in between.
  const auto search = [this] {
    test_support::StdoutToStderr();
    Run(/*capture=*/false);
  };
  EXPECT_EXIT(search(), ::testing::ExitedWithCode(1),
              "Index '.*/nm\\.navi' was built with missedCleavageSites 1, but this run sets 0: "
              "rebuild it with createOrSearch 1 or 2\\.\n$");
  {
    // Scoped so that the second directory lasts just long enough to build a tree there and copy
    // its record.
    const test_support::cTempDir other;
    mSettings.indexDir.value = other.Path();
    mSettings.createOrSearch.value = 2;
    Run();
    mTree->Close();
    mTree.reset();
    // The copied record says 0 missed cleavages, which matches this run, so the settings check no
    // longer refuses the tree. The refusal below must therefore come from comparing the record
    // with the navi file itself.
    std::filesystem::copy_file(other / "nm.navi.record", mDirectory / "nm.navi.record",
                               std::filesystem::copy_options::overwrite_existing);
    mSettings.indexDir.value = mDirectory.Path();
    mSettings.createOrSearch.value = 0;
  }
  EXPECT_EXIT(search(), ::testing::ExitedWithCode(1),
              "Index '.*/nm\\.navi' is damaged: file '.*/nm\\.navi' is not the one its build "
              "wrote\\.\nUnable to open the index !\n$");
}

}  // namespace
