// The build record: its text, the atomic write, and what a search-only run's check accepts and
// refuses (each refusal one line, exit code 1).

#include "indexes/build_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "index_harness.h"
#include "massspec/fasta_source.h"
#include "massspec/residue_masses.h"
#include "massspec/settings.h"
#include "seq_index_test_util.h"
#include "support/temp_dir.h"

namespace {

using index_builder::cBuildRecord;
using test_support::ReadText;
using test_support::WriteText;

// Gives each test a small database, settings and a file standing in for the index, all in its own
// temporary directory. Record builds from the current settings and loaded database, so a test
// changes those and calls it again to play a different run.
class BuildRecordTest : public ::testing::Test {
 public:  // the cases below reach in through a reference
  BuildRecordTest() {
    mSettings.fastaSrc.value = mDir / "db.fasta";
    mSettings.enzyme.value = 1;
    mSettings.missedCleavageSites.value = 2;
    mSettings.pepMinMass.value = 500.25f;
    mSettings.pepMaxMass.value = 4000.0f;
    mSettings.minPeptideLength.value = 6;
    mSettings.maxPeptideLength.value = 30;
    mSettings.distanceWeight.value = 0.1f;
    Load(kFasta);
    WriteText(mNavigation, "navigation");  // an index exists
  }
  ~BuildRecordTest() override { FreeProteinDatabase(); }

  // Rewrites the file as well as the loaded proteins, because the record takes facts from both:
  // the byte count of the FASTA file and the residues and proteins. The previous database is freed
  // before the next one is loaded.
  void Load(const std::string& fasta) {
    WriteText(mSettings.fastaSrc.value, fasta);
    FreeProteinDatabase();
    index_harness::LoadDatabase(mSource, mSettings, fasta);
  }

  // The record of a pivot table of the fixture's settings and database.
  cBuildRecord Record() const {
    // The order of these calls is the order of the lines in the file. The distance type comes from
    // the argument 3, not from mSettings.
    cBuildRecord record("pivot table");
    record.AddDatabase(mSettings, mSource);
    record.AddDigestion(mSettings);
    record.AddDistance(mSettings, 3);
    record.Add("pivotTablePivotsCount", 10);
    return record;
  }
  std::string RecordPath() const { return cBuildRecord::PathOf(mNavigation); }

  // Two proteins of 19 and 9 residues make the 28 residues, and with headers and line feeds the 46
  // bytes, that the record's text must show.
  static constexpr const char* kFasta = ">p1 one\nMKWVTFISLLLLFSSAYSR\n>p2 two\nGVFRRDTHK\n";
  test_support::cTempDir mDir;
  // Built from mDir, so it has to stay declared after it.
  const std::string mNavigation = mDir / "pt.mPT";
  spectrometrySettings mSettings;
  cFastaSource mSource;
};

TEST_F(BuildRecordTest, WritesPlainTextAndAcceptsTheRunThatMatches) {
  Record().Write(mNavigation);
  // The three are db.fasta, pt.mPT and pt.mPT.record; a fourth would be a leftover temporary file.
  EXPECT_EQ(test_support::FileNames(mDir.Path()).size(), 3u)
      << "the record beside the database and the index, no temporary";
  const std::string text = ReadText(RecordPath());
  // The two 16-character hashes are copied from the text itself, so their place and length are
  // checked here but not their values. Starting at "index: " skips the comment lines at the top.
  EXPECT_EQ(text.substr(text.find("index: ")),
            "index: pivot table\n"
            "FASTA bytes: 46\n"
            "residues: 28\n"
            "proteins: 2\n"
            "residue hash: " +
                text.substr(text.find("residue hash: ") + 14, 16) +
                "\n"
                "enzyme: 1\nmissedCleavageSites: 2\nminPeptideLength: 6\nmaxPeptideLength: 30\n"
                "pepMinMass: 500.25\npepMaxMass: 4000\nafterFirstMethionineInProtein: 0\n"
                "fixedPTMs: none\nresidue mass table: 2\n"
                "distanceType: 3\ndistanceWeight: 0.1\ndistanceModifier: 0\nionTypes: 0\n"
                "massErrorTolerance: 0\nminPeakMass: 0\nmaxPeakMass: 0\npowPrecision: 0\n"
                "indexOfRoot: 0\nenabledHPmatch: 0\nprecursorUnits: 0\nprecursorMassTolerance: 0\n"
                "pivotTablePivotsCount: 10\n"
                "record hash: " +
                text.substr(text.find("record hash: ") + 13, 16) + "\n");
  EXPECT_EQ(text.rfind("# Build record of index '" + mNavigation + "'", 0), 0u);
  Record().Check(mNavigation);  // returns
  // Rewritten by the next build, comments and line order aside, the same record is accepted.
  WriteText(RecordPath(),
            "# edited\r\n" + text.substr(text.find("FASTA bytes: ")) + "index: pivot table\n");
  Record().Check(mNavigation);
}

// A note (the pivot table's seed) is written for the reader and never compared: the search-only
// run's own value passes, and so does a record written without the note.
TEST_F(BuildRecordTest, NotesAreWrittenButNotCompared) {
  cBuildRecord built = Record();
  built.AddNote("pivot seed", "1718000000");
  built.Write(mNavigation);
  EXPECT_NE(ReadText(RecordPath()).find("\npivotTablePivotsCount: 10\npivot seed: 1718000000\n"),
            std::string::npos);
  // The search run carries a note of its own with another value. It must pass both against the
  // stored seed and, after the rewrite below, against a record that has no note.
  cBuildRecord search = Record();
  search.AddNote("pivot seed", "-");
  search.Check(mNavigation);  // returns
  Record().Write(mNavigation);
  search.Check(mNavigation);
}

// Every difference a search-only run can meet, each refused with its one line.
TEST_F(BuildRecordTest, RefusesEveryDifferenceWithOneLine) {
  Record().Write(mNavigation);
  // The untouched text of the record, which the cases below edit and which is put back before each
  // of them.
  const std::string stored = ReadText(RecordPath());
  // One refusal: mChange alters the settings, the database or the files, then mRecord makes the
  // record the run would check with. The order matters, since the record has to see the changed
  // settings.
  struct cCase {
    const char* mName;
    std::function<void(BuildRecordTest&)> mChange;
    std::function<cBuildRecord(BuildRecordTest&)> mRecord;
    std::string mMessage;
  };
  const auto usual = [](BuildRecordTest& t) { return t.Record(); };
  const std::string rebuild = "rebuild it with createOrSearch 1 or 2\\.\n$";
  // Shared by three database cases. Replacing the last K with R, or moving the G from the second
  // protein to the end of the first, keeps 46 bytes, 28 residues and 2 proteins, so only the
  // residue hash can tell them apart. It must therefore depend on protein boundaries as well as on
  // the letters.
  const std::string changed =
      "^Index '.*/pt\\.mPT' does not serve this run: the protein database changed since it was "
      "built; " +
      rebuild;
  // For a record that cannot be relied on as written: a stray, unknown, repeated or missing line,
  // an empty file, or a hash that does not fit.
  const std::string damaged =
      "^Build record '.*/pt\\.mPT\\.record' is damaged: rebuild the index with createOrSearch 1 "
      "or 2\\.\n$";
  // Messages without a leading ^ match anywhere in the output, so those cases check only the part
  // that names the setting. Float values appear as the record prints them: 57.021464f is stored as
  // the nearest float and comes out as 57.021465.
  const std::vector<cCase> cases = {
      {"a digestion setting", [](BuildRecordTest& t) { t.mSettings.missedCleavageSites.value = 1; },
       usual,
       "^Index '.*/pt\\.mPT' was built with missedCleavageSites 2, but this run sets 1: " +
           rebuild},
      {"a float setting", [](BuildRecordTest& t) { t.mSettings.distanceWeight.value = 0.2f; },
       usual, "was built with distanceWeight 0.1, but this run sets 0.2: "},
      {"a fixed modification",
       [](BuildRecordTest&) { fixedModificationMass['C' - 'A'] = 57.021464f; }, usual,
       "was built with fixedPTMs none, but this run sets C\\+57.021465: "},
      {"the precursor term of another distance type", [](BuildRecordTest&) {},
       [](BuildRecordTest& t) {
         cBuildRecord record("pivot table");
         record.AddDatabase(t.mSettings, t.mSource);
         record.AddDigestion(t.mSettings);
         // Only the type passed here differs from the stored 3; the settings stay the same.
         record.AddDistance(t.mSettings, 1);
         record.Add("pivotTablePivotsCount", 10);
         return record;
       },
       "was built with distanceType 3, but this run sets 1: "},
      // U and O weighed 18.0106 Da too much in table 1: its peptide masses are wrong.
      {"a record from before the residue mass table",
       [&](BuildRecordTest& t) {
         // A record without this line counts as table 1, so an index built before the line existed
         // is refused for its masses and not called damaged.
         std::string old = stored;
         old.erase(old.find("residue mass table: "), std::string("residue mass table: 2\n").size());
         WriteText(t.RecordPath(), old);
       },
       usual, "was built with residue mass table 1, but this run sets 2: " + rebuild},
      {"the old residue mass table",
       [&](BuildRecordTest& t) {
         std::string old = stored;
         // The record hash line stays as it was written for table 2, yet the run must hear about
         // the differing table and not about damage.
         old.replace(old.find("residue mass table: 2"), 21, "residue mass table: 1");
         WriteText(t.RecordPath(), old);
       },
       usual, "was built with residue mass table 1, but this run sets 2: " + rebuild},
      {"another index kind", [](BuildRecordTest&) {},
       [](BuildRecordTest& t) {
         // This record has no digestion or distance lines either, but the refusal names the kind
         // of index and not those lines.
         cBuildRecord record("precursor mass filter");
         record.AddDatabase(t.mSettings, t.mSource);
         return record;
       },
       "^Index '.*/pt\\.mPT' is a pivot table, not a precursor mass filter: " + rebuild},
      {"one residue",
       [](BuildRecordTest& t) { t.Load(">p1 one\nMKWVTFISLLLLFSSAYSR\n>p2 two\nGVFRRDTHR\n"); },
       usual, changed},
      {"a protein boundary",
       [](BuildRecordTest& t) { t.Load(">p1 one\nMKWVTFISLLLLFSSAYSRG\n>p2 two\nVFRRDTHK\n"); },
       usual, changed},
      {"a header",
       [](BuildRecordTest& t) {
         // The longer header adds 8 bytes, 46 to 54, while residues and proteins stay the same, so
         // the byte count is what gives this change away.
         t.Load(">p1 one, longer\nMKWVTFISLLLLFSSAYSR\n>p2 two\nGVFRRDTHK\n");
       },
       usual, changed},
      {"no record", [](BuildRecordTest& t) { std::filesystem::remove(t.RecordPath()); }, usual,
       "^Index '.*/pt\\.mPT' is incomplete: " + rebuild},
      {"a line without a value",
       [&](BuildRecordTest& t) { WriteText(t.RecordPath(), stored + "stray\n"); }, usual, damaged},
      {"a line no build writes",
       [&](BuildRecordTest& t) { WriteText(t.RecordPath(), stored + "x: 1\n"); }, usual, damaged},
      {"a line twice",
       [&](BuildRecordTest& t) { WriteText(t.RecordPath(), stored + "enzyme: 1\n"); }, usual,
       damaged},
      {"a line missing",
       [&](BuildRecordTest& t) {
         // Cuts off everything from the pivot count on, the record hash included.
         WriteText(t.RecordPath(), stored.substr(0, stored.find("pivotTablePivotsCount")));
       },
       usual, damaged},
      {"an empty record", [](BuildRecordTest& t) { WriteText(t.RecordPath(), ""); }, usual,
       damaged},
      // Edited to say what this run sets: the record's own hash gives it away.
      {"a value edited by hand",
       [&](BuildRecordTest& t) {
         std::string edited = stored;
         edited.replace(edited.find("enzyme: 1"), 9, "enzyme: 2");
         WriteText(t.RecordPath(), edited);
         // The run now wants enzyme 2 as well, so comparing the values finds no difference and
         // only the hash is left to object.
         t.mSettings.enzyme.value = 2;
       },
       usual, damaged},
      {"its own hash missing",
       [&](BuildRecordTest& t) {
         // The hash is the last line, so each of the other lines is still there and correct.
         WriteText(t.RecordPath(), stored.substr(0, stored.find("record hash: ")));
       },
       usual, damaged},
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE(c.mName);
    // The files of the fixture again: a case's child changed them.
    WriteText(mSettings.fastaSrc.value, kFasta);
    // Settings and globals changed by a case vanish with its child process, but files do not, so
    // the files must be restored here.
    WriteText(RecordPath(), stored);
    EXPECT_FATAL(
        {
          c.mChange(*this);
          c.mRecord(*this).Check(mNavigation);
        },
        c.mMessage);
  }
}

// Without the index the run is told which file is missing.
TEST_F(BuildRecordTest, NoIndexNoRecordNamesTheMissingFile) {
  // No record was written in this test either. The missing index file is the one to report,
  // whereas an index without a record is called incomplete.
  std::filesystem::remove(mNavigation);
  EXPECT_FATAL(Record().Check(mNavigation),
               "^Index '.*/pt\\.mPT' is missing its file '.*/pt\\.mPT'\\.\nUnable to open the "
               "index !\n$");
}

// A build first removes the old record (a missing one is fine); a record that cannot be written
// ends the run and leaves no temporary file.
TEST_F(BuildRecordTest, RemoveAndFailedWrite) {
  Record().Write(mNavigation);
  // Called twice: the first removes the record, the second finds none and must return quietly.
  cBuildRecord::Remove(mNavigation);
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  cBuildRecord::Remove(mNavigation);
  const std::string missing = mDir / "no-such-directory/pt.mPT";
  EXPECT_FATAL(Record().Write(missing),
               "^Writing build record '.*/no-such-directory/pt\\.mPT\\.record' failed: No such "
               "file or directory\\.\n$");
  // The limit of 100 bytes is set inside the child, so it cuts that write short without affecting
  // later writes of this process.
  EXPECT_FATAL(
      {
        test_support::LimitFileSize(100);
        Record().Write(mNavigation);
      },
      "^Writing build record '.*/pt\\.mPT\\.record' failed: File too large\\.\n$");
  // Only db.fasta and pt.mPT are left, so the failed write cleaned up after itself.
  EXPECT_EQ(test_support::FileNames(mDir.Path()).size(), 2u)
      << "no record, no temporary";
}

}  // namespace
