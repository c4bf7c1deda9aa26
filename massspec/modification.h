#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "massspec/residue_masses.h"

// One modification definition.
struct cModification {
  // Mass delta in daltons.
  float mMass = 0.0f;
  // The residue it applies to: one letter 'A' to 'Z', "[" for any residue at the peptide
  // N-terminus or "\" for any residue at the peptide C-terminus.
  std::string mResidues;
  bool mIsVariable = false;
  // The label as written in the list, from its opening parenthesis to the matching closing one.
  std::string mLabel;
  // Applies only at the peptide N-terminus, or only at the C-terminus.
  bool mNTerm = false;
  bool mCTerm = false;
};

// Parses a ';'-separated modification list and appends its definitions. Each item is a residue
// letter, a label in parentheses (nested parentheses allowed), an optional "N-term" or "C-term"
// and the mass delta, e.g. "M(Oxidation)16.0", "X(Acetyl)N-term42.0" ('X' with a terminus: any
// residue there). Blanks around items are trimmed and empty items skipped. A syntax error prints
// its message and ends the process with exit code 1; so does a residue that has a fixed
// modification in fixedModificationMass.
void ParsePTMs(const std::string& text, QEL::cArray<cModification>& definitions, bool isVariable);

// Clears the fixed-modification tables and fills them from the fixed list (the `fixedPTMs`
// setting). Two definitions for one letter end the process with exit code 1. The parsed
// definitions, in list order, replace those of `definitions` when it is given.
void SetFixedModifications(const std::string& fixedPTMs,
                           QEL::cArray<cModification>* definitions = nullptr);

// One combination of modifications: its definitions with per-letter counts, masses, labels and
// terminal flags for constant-time questions, the peak shifts it causes, and its links to the
// combinations of the neighbouring levels.
//
// Built on the main thread; afterwards only read, by any number of threads.
class cModificationTable {
 public:
  // Appends n definitions and updates the flags and per-letter tables. A letter given both a
  // fixed and a variable definition, or two masses of one kind, ends the process.
  void Add(const cModification* definitions, std::size_t n);
  void ClearLetterTables();
  // Ascending mass; equal masses by residue and terminal flags, so equal multisets of
  // definitions sort alike (stable among definitions equal in all of these).
  void SortByMass();
  // Same number of definitions with, position by position, equal mass (a NaN is never equal),
  // residues and terminal flags; labels are not compared.
  bool HasSameDefinitions(const cModificationTable& other) const;
  // Sum of the masses in single precision.
  float GetTotalMass() const;

  void AddChild(int index) { mChildren.PushBack(index); }
  void AddParent(int index) { mParents.PushBack(index); }
  const QEL::cArray<int>& GetChildren() const { return mChildren; }
  const QEL::cArray<int>& GetParents() const { return mParents; }

  // Per-letter questions, by residue character ('A' to 'Z', '[' or '\'); any other byte has no
  // modification.
  int GetFixedCount(char ch) const;
  int GetVariableCount(char ch) const;
  float GetFixedMass(char ch) const;
  float GetVariableMass(char ch) const;
  const std::string& GetFixedLabel(char ch) const;
  const std::string& GetVariableLabel(char ch) const;
  bool IsCTerminalOnly(char ch) const;
  bool IsNTerminalOnly(char ch) const;
  const std::int32_t* GetVariableCounts() const { return mVariableCount; }

  bool HasResidueCTerminalModification() const { return mHasResidueCTerm; }
  bool HasResidueNTerminalModification() const { return mHasResidueNTerm; }
  bool HasAnyCTerminalModification() const { return mHasAnyCTerm; }
  bool HasAnyNTerminalModification() const { return mHasAnyNTerm; }

  const QEL::cArray<cModification>& GetDefinitions() const { return mDefinitions; }
  QEL::cArray<float>& GetShifts() { return mShifts; }
  const QEL::cArray<float>& GetShifts() const { return mShifts; }

  // The peak shifts of the combination: the distinct sums (in float) of the masses of every
  // non-empty subset of its definitions, in the order they are first formed.
  void FillShifts();

  // Prints the 28 fixed counts, a line end, the 28 variable counts and two line ends.
  void PrintCounts() const;

  // Each combination is one more query per spectrum: more than this many is refused.
  static constexpr std::size_t kMaxCombinations = 4096;

  // Fills the combination list with every distinct multiset of 1 to maxLevel of the
  // definitions that holds at most one N-terminal and one C-terminal modification, level by
  // level, and sets levelEnds[L - 1] to the index of the last combination of level L. Level 1 is
  // one combination per definition. The levels end early at the first that adds nothing (its
  // entry repeats the end before it), as no later level could add anything either. More than
  // kMaxCombinations combinations end the process with one line naming the setting. Nothing
  // changes when there are no definitions or maxLevel is below 1.
  static void GenerateCombinations(const QEL::cArray<cModification>& definitions, int maxLevel,
                                   QEL::cArray<cModificationTable>& combinations,
                                   std::vector<int>& levelEnds);

 private:
  QEL::cArray<cModification> mDefinitions;
  QEL::cArray<float> mShifts;
  QEL::cArray<int> mChildren;
  QEL::cArray<int> mParents;
  bool mHasResidueCTerm = false;
  bool mHasResidueNTerm = false;
  bool mHasAnyCTerm = false;
  bool mHasAnyNTerm = false;
  std::int32_t mFixedCount[kLetterTableSize] = {};
  std::int32_t mVariableCount[kLetterTableSize] = {};
  float mFixedMass[kLetterTableSize] = {};
  float mVariableMass[kLetterTableSize] = {};
  bool mVariableCTermOnly[kLetterTableSize] = {};
  bool mVariableNTermOnly[kLetterTableSize] = {};
  std::string mFixedLabel[kLetterTableSize];
  std::string mVariableLabel[kLetterTableSize];
};

// Counts of the modifications placed so far, by per-letter index (26 the any-residue N-terminal
// one, 27 the C-terminal one). Belongs to one scoring call.
class cIntModificationStatistic {
 public:
  void Increment(char ch);
  // Going below zero ends the process with exit code 1.
  void Decrement(char ch);
  std::int32_t Get(char ch) const;
  void Clear();

 private:
  std::int32_t mCounts[kLetterTableSize] = {};
};
