/*
 * Checks the path of a modification list from text to search data: ParsePTMs turns items into
 * definitions, cModificationTable gathers them per letter, and GenerateCombinations builds the
 * sets that one spectrum may carry. Fixed modifications live in global tables that
 * SetFixedModifications fills and the parser consults for variable lists, so their state has to be
 * reset between tests. Bad input ends the run with a message, and the tests match that text as a
 * regular expression. Terminal modifications of X appear under the letters '[' for the N-terminus
 * and '\' for the C-terminus.
 */
#include "massspec/modification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "massspec_test_util.h"

namespace {

class Modifications : public testing::Test {
 protected:
  // Cleared on both sides, so a test neither sees tables filled earlier nor leaves its own behind
  // for tests outside this fixture.
  void SetUp() override { massspec_test::ClearFixedModifications(); }
  void TearDown() override { massspec_test::ClearFixedModifications(); }

  // isVariable picks the rules as well as the flag on each definition: a fixed list refuses N-term
  // and C-term, and a variable list refuses a residue that has a fixed modification.
  static QEL::cArray<cModification> Parse(const std::string& text, bool isVariable = true) {
    QEL::cArray<cModification> definitions;
    ParsePTMs(text, definitions, isVariable);
    return definitions;
  }

  // The combinations of a variable list, each as its residues in order.
  static std::vector<std::string> Combine(const std::string& text, int maxLevel,
                                          QEL::cArray<cModificationTable>& combinations,
                                          std::vector<int>& levelEnds) {
    // The two output arguments stay with the caller, so a test can also check the links between
    // tables and the level ends. Tests pass the same ones again and expect just the new results in
    // them.
    cModificationTable::GenerateCombinations(Parse(text), maxLevel, combinations, levelEnds);
    std::vector<std::string> residues;
    for (const cModificationTable& table : combinations) {
      residues.emplace_back();
      for (const cModification& definition : table.GetDefinitions()) {
        // A table with M and an N-terminal X reads "M[" this way.
        residues.back() += definition.mResidues;
      }
    }
    return residues;
  }
};

TEST_F(Modifications, ParsesItemsWithLabelsTerminiAndMasses) {
  struct Expected {
    float mass;
    const char* residues;
    const char* label;
    bool nTerm, cTerm;
  };
  struct Row {
    const char* text;
    std::vector<Expected> definitions;
  };
  // The rows cover the places where splitting could go wrong: the hyphen of "C-term-0.984" is
  // followed by a minus sign, "(Label:13C(6)15N(2))" has parentheses inside the label, and empty
  // items between semicolons are skipped. X turns into '[' or '\', but K with C-term stays K and
  // is told apart by its flag.
  const Row rows[] = {
      {"M(Oxidation)16.0", {{16.0f, "M", "(Oxidation)", false, false}}},
      {"M(Oxidation)16.0;", {{16.0f, "M", "(Oxidation)", false, false}}},
      {"X(Acetyl)N-term42.0106", {{42.0106f, "[", "(Acetyl)", true, false}}},
      {"X(Amidated)C-term-0.984", {{-0.984f, "\\", "(Amidated)", false, true}}},
      {"K(Label)C-term8.0", {{8.0f, "K", "(Label)", false, true}}},
      {"M(Oxidation)16.0; C(Carbamidomethyl)57.02",
       {{16.0f, "M", "(Oxidation)", false, false},
        {57.02f, "C", "(Carbamidomethyl)", false, false}}},
      {" ; ;M(Ox)16;;  ", {{16.0f, "M", "(Ox)", false, false}}},
      {"K(Label:13C(6)15N(2))8.014199",
       {{8.014199f, "K", "(Label:13C(6)15N(2))", false, false}}},
      {"S(Phospho) 79.966", {{79.966f, "S", "(Phospho)", false, false}}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const QEL::cArray<cModification> definitions = Parse(row.text);
    // The count has to match before the loop uses the same index in both lists.
    ASSERT_EQ(definitions.Count(), row.definitions.size());
    for (std::size_t i = 0; i < definitions.Count(); ++i) {
      const Expected& expected = row.definitions[i];
      // Equality is exact: the text must convert to the same float as the literal.
      EXPECT_EQ(definitions[i].mMass, expected.mass);
      EXPECT_EQ(definitions[i].mResidues, expected.residues);
      EXPECT_EQ(definitions[i].mLabel, expected.label);
      EXPECT_EQ(definitions[i].mNTerm, expected.nTerm);
      EXPECT_EQ(definitions[i].mCTerm, expected.cTerm);
      EXPECT_TRUE(definitions[i].mIsVariable);
    }
  }
}

TEST_F(Modifications, RefusesBadListsWithTheirMessages) {
  // Regression: one message covered five different syntax errors, and none named the item.
  struct Row {
    const char* text;
    bool isVariable;
    std::string message;  // the whole line, as a regular expression
  };
  // Each message quotes the failing item alone: for "S(Phospho)80.0;T(Phospho)" it names T, not
  // the good S before it. The fixed rows hold items that a variable list would accept.
  const Row rows[] = {
      {"MK(x)1.0", true,
       "error - bad ptm syntax: define modifications for each AA separately\\. "
       "Item 'MK\\(x\\)1\\.0': 2 residue letters \\(MK\\) before the label\\."},
      {"M(Oxidation)", true,
       "error - bad ptm syntax: no mass\\. Item 'M\\(Oxidation\\)': nothing follows the label\\."},
      {"S(Phospho)80.0;T(Phospho)", true,
       "error - bad ptm syntax: no mass\\. Item 'T\\(Phospho\\)': nothing follows the label\\."},
      {"M(Ox)heavy", true,
       "error - bad ptm syntax: no mass\\. Item 'M\\(Ox\\)heavy': 'heavy' after the label is not "
       "a mass\\."},
      {"M16.0", true,
       "error - bad ptm syntax: no label\\. Item 'M16\\.0': no label in parentheses after the "
       "residue letter\\."},
      {"M(Ox16.0", true,
       "error - bad ptm syntax: no label\\. Item 'M\\(Ox16\\.0': no '\\)' closes the label\\."},
      {"(x)5", true,
       "error - bad ptm syntax: no residue letter\\. Item '\\(x\\)5': it begins with '\\(', not "
       "with a residue letter A to Z\\."},
      {"m(x)5", true,
       "error - bad ptm syntax: no residue letter\\. Item 'm\\(x\\)5': it begins with 'm', not "
       "with a residue letter A to Z\\."},
      {"X(a)N-termC-term5", true,
       "error - bad ptm syntax: two termini\\. Item 'X\\(a\\)N-termC-term5': N-term and C-term "
       "together, where one modification has one terminus\\."},
      {"X(Acetyl)42.0", true,
       "error - bad ptm syntax: non-terminal X\\. Item 'X\\(Acetyl\\)42\\.0': X stands for any "
       "residue and needs N-term or C-term after its label\\."},
      {"X(Acetyl)N-term42.0", false,
       "error - a fixed terminal modification cannot be defined\\. "
       "Item 'X\\(Acetyl\\)N-term42\\.0': N-term in the fixed list; terminal modifications "
       "belong to the variable list\\."},
      {"K(x)C-term8", false,
       "error - a fixed terminal modification cannot be defined\\. Item 'K\\(x\\)C-term8': "
       "C-term in the fixed list; terminal modifications belong to the variable list\\."},
      {"X(a)N-term1;X(b)N-term2", true,
       "error - multiple N-terminal modifications defined for X\\. Item 'X\\(b\\)N-term2': an "
       "N-terminal X modification is defined before it\\."},
      {"X(a)C-term1;X(b)C-term2", true,
       "error - multiple C-terminal modifications defined for X\\. Item 'X\\(b\\)C-term2': a "
       "C-terminal X modification is defined before it\\."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The anchors make the row's message the whole output, so a second line would fail the test
    // too.
    EXPECT_FATAL(Parse(row.text, row.isVariable), "^" + row.message + "\n$");
  }
}

TEST_F(Modifications, FixedTablesFromTheFixedList) {
  SetFixedModifications("C(Carbamidomethyl)57.021464;M(Oxidation)15.9949");
  // The tables are indexed by the letter's distance from 'A', so C is entry 2.
  EXPECT_EQ(fixedModificationMass['C' - 'A'], 57.021464f);
  EXPECT_EQ(fixedModificationLabel['C' - 'A'], "(Carbamidomethyl)");
  EXPECT_EQ(fixedModificationMass['M' - 'A'], 15.9949f);
  // A letter without a fixed modification reads as mass 0.
  EXPECT_EQ(fixedModificationMass['K' - 'A'], 0.0f);
  // A variable modification of a residue with a fixed one is refused.
  EXPECT_FATAL(Parse("C(x)1.0"),
               "^error - variable modification defined for an amino acid having a fixed "
               "modification\\. Item 'C\\(x\\)1\\.0': C has the fixed modification "
               "\\(Carbamidomethyl\\)\\.\n$");
  // Filling again starts from empty tables.
  SetFixedModifications("K(x)1.5");
  // C was set by the first call and is absent from the second list, so both its mass and its label
  // must be gone.
  EXPECT_EQ(fixedModificationMass['C' - 'A'], 0.0f);
  EXPECT_EQ(fixedModificationLabel['C' - 'A'], "");
  EXPECT_FATAL(SetFixedModifications("C(a)57.0;C(b)57.0"),
               "^error - multiple fixed modifications defined for the same amino acid\\. C has "
               "\\(a\\) and \\(b\\)\\.\n$");
  // With both masses 0, a duplicate cannot be noticed by looking for a mass that is already set.
  EXPECT_FATAL(SetFixedModifications("C(a)0;C(b)0"),
               "^error - multiple fixed modifications defined for the same amino acid\\. C has "
               "\\(a\\) and \\(b\\)\\.\n$");
}

TEST_F(Modifications, TableAnswersPerLetterAndRefusesConflicts) {
  cModificationTable table;
  const QEL::cArray<cModification> variable = Parse("M(Ox)16.0;X(Ac)N-term42.0;M(Ox)16.0");
  table.Add(variable.Items(), variable.Count());
  // The same modification listed twice counts twice, while the mass below stays that of one, 16
  // and not 32.
  EXPECT_EQ(table.GetVariableCount('M'), 2);
  EXPECT_EQ(table.GetVariableMass('M'), 16.0f);
  EXPECT_EQ(table.GetVariableLabel('M'), "(Ox)");
  EXPECT_EQ(table.GetVariableCount('['), 1);
  EXPECT_TRUE(table.IsNTerminalOnly('['));
  EXPECT_FALSE(table.IsCTerminalOnly('['));
  EXPECT_TRUE(table.HasAnyNTerminalModification());
  // The N-terminal entry is for X, any residue, so it does not count as belonging to a particular
  // residue.
  EXPECT_FALSE(table.HasResidueNTerminalModification());
  EXPECT_FALSE(table.HasAnyCTerminalModification());
  // '\r' lies below 'A' in the character set, so the lookup must answer 0 and not index in front
  // of the table.
  EXPECT_EQ(table.GetVariableCount('\r'), 0);
  EXPECT_EQ(table.GetFixedCount('M'), 0);
  // 16 + 42 + 16 = 74, with the repeated M counted both times.
  EXPECT_FLOAT_EQ(table.GetTotalMass(), 74.0f);

  // Parsing a fixed list does not fill the global tables, so the variable C below still parses and
  // the conflict is left for Add to find. All three lists are parsed outside the checked blocks,
  // so the messages can come only from the table.
  const QEL::cArray<cModification> fixed = Parse("C(CAM)57.0", false);
  const QEL::cArray<cModification> otherFixed = Parse("C(CAM)58.0", false);
  const QEL::cArray<cModification> variableC = Parse("C(x)1.0");
  EXPECT_FATAL(
      {
        cModificationTable t;
        t.Add(fixed.Items(), 1);
        t.Add(variableC.Items(), 1);
      },
      "^Error: multiple modifications defined for the amino acid 'C'\\.\n$");
  EXPECT_FATAL(
      {
        cModificationTable t;
        t.Add(fixed.Items(), 1);
        t.Add(otherFixed.Items(), 1);
      },
      "^Error: multiple fixed modifications defined for the amino acid 'C'\\.\n$");
}

TEST_F(Modifications, CombinationsLevelByLevelWithTheTerminalRule) {
  QEL::cArray<cModificationTable> combinations;
  std::vector<int> levelEnds;
  EXPECT_EQ(Combine("M(Ox)16.0;X(Ac)N-term42.0", 2, combinations, levelEnds),
            (std::vector<std::string>{"M", "[", "MM", "M["}));
  // Each entry is the index of a level's last combination: level 1 is 0 to 1 and level 2 is 2 to
  // 3.
  EXPECT_EQ(levelEnds, (std::vector<int>{1, 3}));
  // {M, [} is reached from {M} and from {[}; {[, [} breaks the terminal rule.
  EXPECT_EQ(std::vector<int>(combinations[0].GetChildren().begin(),
                             combinations[0].GetChildren().end()),
            (std::vector<int>{2, 3}));
  // Taking M away from "M[" leaves "[" at index 1, and taking "[" away leaves "M" at index 0.
  EXPECT_EQ(std::vector<int>(combinations[3].GetParents().begin(),
                             combinations[3].GetParents().end()),
            (std::vector<int>{1, 0}));
  // The one child is "M[", as a second N-terminal modification is not allowed.
  EXPECT_EQ(combinations[1].GetChildren().Count(), 1u);

  // Equal masses on different residues: each multiset once.
  EXPECT_EQ(Combine("S(Phospho)79.966;T(Phospho)79.966", 2, combinations, levelEnds),
            (std::vector<std::string>{"S", "T", "SS", "ST", "TT"}));
  EXPECT_EQ(levelEnds, (std::vector<int>{1, 4}));

  EXPECT_EQ(Combine("M(Ox)16.0;M(Ox)16.0", 1, combinations, levelEnds),
            (std::vector<std::string>{"M", "M"}));  // level 1 is not de-duplicated
  EXPECT_EQ(levelEnds, (std::vector<int>{1}));

  // A level that adds nothing repeats the previous end, and ends the levels: none after it
  // could add anything (levelEnds was once sized by the level asked for, 2e9 included).
  EXPECT_EQ(Combine("X(Ac)N-term42.0", 3, combinations, levelEnds),
            (std::vector<std::string>{"["}));
  // Three levels were asked for but two entries come back: level 1 ends at 0, level 2 adds nothing
  // and repeats it, and level 3 is not tried.
  EXPECT_EQ(levelEnds, (std::vector<int>{0, 0}));
  EXPECT_EQ(Combine("X(Ac)N-term42.0;X(Am)C-term-0.98", 2000000000, combinations, levelEnds),
            (std::vector<std::string>{"[", "\\", "\\["}));
  EXPECT_EQ(levelEnds, (std::vector<int>{1, 2, 2}));

  // Level 1 has the 3 single ones. Level 2 has MM, MK, M[ and K[. Level 3 has MMM, MMK, MM[ and
  // MK[.
  EXPECT_EQ(Combine("M(Ox)16.0;K(L)C-term8.0;X(Ac)N-term42.0", 3, combinations, levelEnds).size(),
            3u + 4u + 4u);  // at most one K C-term and one [ per combination
}

TEST_F(Modifications, NoDefinitionsOrNoLevelLeavesTheOutputsAlone) {
  QEL::cArray<cModificationTable> combinations;
  // One table and the value 7 are put in beforehand, so clearing the outputs would show as well as
  // adding to them.
  combinations.PushBack(cModificationTable());
  std::vector<int> levelEnds = {7};
  for (const auto& [text, level] :
       std::vector<std::pair<std::string, int>>{{"", 2}, {"M(Ox)16", 0}, {"M(Ox)16", -2}}) {
    SCOPED_TRACE(text);
    cModificationTable::GenerateCombinations(Parse(text), level, combinations, levelEnds);
    EXPECT_EQ(combinations.Count(), 1u);
    EXPECT_EQ(levelEnds, std::vector<int>{7});
  }
}

// Four variable modifications at up to 1e6 per spectrum ran for minutes (and would have made
// millions of query variants per spectrum).
TEST_F(Modifications, MoreCombinationsThanTheLimitEndTheRunWithOneLine) {
  QEL::cArray<cModificationTable> combinations;
  std::vector<int> levelEnds;
  // 4 definitions give C(L + 3, 3) combinations at level L: 3875 up to level 15, 4844 to 16.
  EXPECT_EQ(Combine("M(a)16;S(b)80;K(c)14;N(d)1", 15, combinations, levelEnds).size(), 3875u);
  // Level 16 would bring the total to 4844, so the limit is passed there, long before the level
  // asked for.
  EXPECT_FATAL(Combine("M(a)16;S(b)80;K(c)14;N(d)1", 1000000, combinations, levelEnds),
               "^The 4 variable modifications give more than 4096 combinations of up to 1000000 "
               "of them: lower maxVariableModificationsPerSpectrum\\.\n$");
}

// Repeating M with the same mass is allowed, as other tests here do. Two different masses are not,
// because a table answers with one variable mass per letter.
TEST_F(Modifications, TwoVariableMassesForOneLetterEndTheRun) {
  QEL::cArray<cModificationTable> combinations;
  std::vector<int> levelEnds;
  EXPECT_FATAL(Combine("M(a)16.0;M(b)32.0", 2, combinations, levelEnds),
               "^Error: multiple variable modifications defined for the amino acid 'M'\\.\n$");
}

TEST_F(Modifications, ShiftsAreTheDistinctSubsetSums) {
  struct Row {
    const char* text;
    std::vector<float> shifts;
  };
  // Shifts are the sums of the non-empty subsets in rising order, equal sums once. Two
  // modifications of 16 give 16 and 32; for 1, 2 and 3 the sum 3 comes up both alone and as 1 + 2
  // but is listed once.
  const Row rows[] = {
      {"M(Ox)16.0;M(Ox)16.0", {16.0f, 32.0f}},
      {"M(Ox)16.0;X(Ac)N-term42.0", {16.0f, 42.0f, 58.0f}},
      {"A(a)1;C(b)2;D(c)3", {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const QEL::cArray<cModification> definitions = Parse(row.text);
    cModificationTable table;
    table.Add(definitions.Items(), definitions.Count());
    // The shifts come from the definitions already in the table, so this call has to follow Add.
    table.FillShifts();
    EXPECT_EQ(std::vector<float>(table.GetShifts().begin(), table.GetShifts().end()),
              row.shifts);
  }
}

TEST_F(Modifications, StatisticRefusesToGoBelowZero) {
  cIntModificationStatistic statistic;
  statistic.Increment('M');
  statistic.Increment('[');
  EXPECT_EQ(statistic.Get('M'), 1);
  EXPECT_EQ(statistic.Get('['), 1);
  statistic.Decrement('M');
  EXPECT_EQ(statistic.Get('M'), 0);
  // M is back at 0 while '[' still stands at 1, so the refusal goes by the letter's own count and
  // not by a total.
  EXPECT_FATAL(statistic.Decrement('M'), "^cIntModificationStatistic: decrement below zero\n$");
}

}  // namespace
