/*
 * Turns modification lists into definitions, keeps the global per-letter tables of the fixed ones,
 * and builds the combinations of variable ones. The fixed list has to be set before a variable
 * list is parsed, since the parser refuses a letter whose entry in the fixed mass table is
 * non-zero. A combination is a cModificationTable: Add enters definitions both in its list and in
 * arrays indexed by letter, which the getters then read directly. GenerateCombinations grows these
 * tables level by level, sorting each one so that a combination reached by two routes is
 * recognised and linked instead of stored twice. Refused input ends the process, so callers get no
 * error result.
 */
#include "massspec/modification.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/fatal.h"

namespace {

constexpr const char* kBadSyntax =
    "error - bad ptm syntax: define modifications for each AA separately.";

// Only spaces and tabs count as blanks. A text of blanks alone gives an empty view, which
// ParsePTMs skips; without the early return, substr would get npos as its start and throw.
std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Ends the process with the message, then on the same line the item and what is wrong with it.
[[noreturn]] void RefuseItem(std::string_view message, std::string_view item,
                             const std::string& wrong) {
  QEL::Fatal(std::string(message) + " Item '" + std::string(item) + "': " + wrong + ".");
}

// One item of a list: residue letter, label, optional terminus, mass.
cModification ParseItem(std::string_view item, bool isVariable, bool& anyNTermDefined,
                        bool& anyCTermDefined) {
  // The item must not be empty, as item[0] is read below; ParsePTMs skips empty ones. The whole
  // run of letters is counted so that the message can show it, but exactly one letter is accepted.
  std::size_t letters = 0;
  while (letters < item.size() && item[letters] >= 'A' && item[letters] <= 'Z') {
    ++letters;
  }
  if (letters > 1) {
    const std::string residues(item.substr(0, letters));
    RefuseItem(kBadSyntax, item,
               std::to_string(letters) + " residue letters (" + residues + ") before the label");
  }
  if (letters == 0) {
    RefuseItem("error - bad ptm syntax: no residue letter.", item,
               std::string("it begins with '") + item[0] + "', not with a residue letter A to Z");
  }
  cModification definition;
  definition.mIsVariable = isVariable;
  definition.mResidues = std::string(1, item[0]);
  const int letter = item[0] - 'A';
  // This test runs for both kinds of list. SetFixedModifications zeroes the table before it parses
  // and fills it only afterwards, so its own list passes here; a variable list is checked against
  // the fixed list set before it.
  if (fixedModificationMass[letter] != 0.0f) {
    RefuseItem("error - variable modification defined for an amino acid having a fixed "
               "modification.",
               item,
               definition.mResidues + " has the fixed modification " +
                   (fixedModificationLabel[letter].empty() ? std::string("(unnamed)")
                                                           : fixedModificationLabel[letter]));
  }

  // The label runs to the ')' that closes its first '(' (labels may nest parentheses).
  std::size_t close = 1;
  // In "M(Oxidation)16.0" the closing ')' is at index 11, so the label is the 11 characters from
  // index 1 and the rest is "16.0". In "K(a(b))8" the first ')' only lowers the depth from 2 to 1
  // and the second one ends the label.
  int depth = 0;
  for (; close < item.size(); ++close) {
    if (item[close] == '(') {
      ++depth;
    } else if (item[close] == ')' && --depth <= 0) {
      break;
    }
  }
  if (close == item.size()) {
    RefuseItem("error - bad ptm syntax: no label.", item,
               item.find('(') == std::string_view::npos
                   ? "no label in parentheses after the residue letter"
                   : "no ')' closes the label");
  }
  definition.mLabel = std::string(item.substr(1, close));
  std::string_view rest = item.substr(close + 1);

  const bool anyResidue = definition.mResidues == "X";
  if (anyResidue && !StartsWith(rest, "N-term") && !StartsWith(rest, "C-term")) {
    RefuseItem("error - bad ptm syntax: non-terminal X.", item,
               "X stands for any residue and needs N-term or C-term after its label");
  }
  if (StartsWith(rest, "N-term")) {
    definition.mNTerm = true;
    rest.remove_prefix(6);
  }
  if (StartsWith(rest, "C-term")) {
    if (definition.mNTerm) {
      RefuseItem("error - bad ptm syntax: two termini.", item,
                 "N-term and C-term together, where one modification has one terminus");
    }
    definition.mCTerm = true;
    rest.remove_prefix(6);
  }
  // With the X rule above, this keeps '[' and '\' out of a fixed list: there an X without a
  // terminus is refused above, and one with a terminus is refused here.
  if ((definition.mNTerm || definition.mCTerm) && !isVariable) {
    RefuseItem("error - a fixed terminal modification cannot be defined.", item,
               std::string(definition.mNTerm ? "N-term" : "C-term") +
                   " in the fixed list; terminal modifications belong to the variable list");
  }
  if (anyResidue && definition.mNTerm) {
    if (anyNTermDefined) {
      RefuseItem("error - multiple N-terminal modifications defined for X.", item,
                 "an N-terminal X modification is defined before it");
    }
    // From here on the definition carries the character for any residue at that end, so it gets a
    // table entry apart from the letter X. The flag lives for one ParsePTMs call, which allows one
    // such definition per list.
    definition.mResidues = "[";
    anyNTermDefined = true;
  }
  if (anyResidue && definition.mCTerm) {
    if (anyCTermDefined) {
      RefuseItem("error - multiple C-terminal modifications defined for X.", item,
                 "a C-terminal X modification is defined before it");
    }
    definition.mResidues = "\\";
    anyCTermDefined = true;
  }

  // A view has no terminating zero at the end of the item, so sscanf needs a copy. %f skips
  // leading blanks and accepts a sign, so a negative mass is valid.
  const std::string massText(rest);
  if (std::sscanf(massText.c_str(), "%f", &definition.mMass) != 1) {
    RefuseItem("error - bad ptm syntax: no mass.", item,
               massText.empty() ? "nothing follows the label"
                                : "'" + massText + "' after the label is not a mass");
  }
  return definition;
}

// Orders definitions by mass, then residues and terminal flags; NaN masses last.
bool DefinitionLess(const cModification& a, const cModification& b) {
  // A NaN is neither less nor greater than any mass, so plain comparisons would break the strict
  // weak ordering that std::stable_sort requires. Two NaN masses fall through to the residues and
  // flags.
  const bool aNaN = std::isnan(a.mMass);
  const bool bNaN = std::isnan(b.mMass);
  if (aNaN != bNaN) {
    return bNaN;
  }
  if (!aNaN && a.mMass != b.mMass) {
    return a.mMass < b.mMass;
  }
  if (a.mResidues != b.mResidues) {
    return a.mResidues < b.mResidues;
  }
  if (a.mNTerm != b.mNTerm) {
    return b.mNTerm;
  }
  return !a.mCTerm && b.mCTerm;
}

// The entry of a per-letter table for a residue character, or `none` for a byte outside it.
template <typename T>
const T& LetterEntry(const T (&table)[kLetterTableSize], char ch, const T& none) {
  // The result may be a reference to `none`, so `none` must outlive its use: the numeric getters
  // copy the value at once, while the label getters return a reference and therefore pass a static
  // string.
  const int i = LetterIndex(static_cast<unsigned char>(ch));
  return i < 0 ? none : table[i];
}

// The comparison is exact: sums that differ in the last bit are different values, and a NaN is
// never found.
bool Contains(const QEL::cArray<float>& values, float value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

void ParsePTMs(const std::string& text, QEL::cArray<cModification>& definitions,
               bool isVariable) {
  bool anyNTermDefined = false;
  bool anyCTermDefined = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t separator = rest.find(';');
    const std::string_view item = TrimBlanks(rest.substr(0, separator));
    // The last item needs its own case: npos + 1 wraps to 0, so substr would return the whole rest
    // again and the loop would not end.
    rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
    if (!item.empty()) {
      definitions.PushBack(ParseItem(item, isVariable, anyNTermDefined, anyCTermDefined));
    }
  }
}

void SetFixedModifications(const std::string& fixedPTMs,
                           QEL::cArray<cModification>* parsed) {
  // Clearing must come before ParsePTMs, because ParseItem refuses a letter with a non-zero entry;
  // otherwise a second call with the same list would be refused because of the first.
  for (int i = 0; i < kLetterTableSize; ++i) {
    fixedModificationMass[i] = 0.0f;
    fixedModificationLabel[i].clear();
  }
  QEL::cArray<cModification> definitions;
  ParsePTMs(fixedPTMs, definitions, false);
  for (const cModification& definition : definitions) {
    for (const char ch : definition.mResidues) {
      const int i = LetterIndex(static_cast<unsigned char>(ch));
      // The label is tested too because a definition may have mass 0; a parsed label holds at
      // least its closing ')', so it still marks the letter as taken.
      if (fixedModificationMass[i] != 0.0f || !fixedModificationLabel[i].empty()) {
        QEL::Fatal("error - multiple fixed modifications defined for the same amino acid. " +
                   std::string(1, ch) + " has " + fixedModificationLabel[i] + " and " +
                   definition.mLabel + ".");
      }
      fixedModificationMass[i] = definition.mMass;
      fixedModificationLabel[i] = definition.mLabel;
    }
  }
  if (parsed != nullptr) {
    parsed->Clear();
    parsed->Append(definitions.Items(), definitions.Count());
  }
}

void cModificationTable::Add(const cModification* definitions, std::size_t n) {
  mDefinitions.Append(definitions, n);
  for (const cModification& definition : mDefinitions) {
    if (definition.mNTerm) {
      (StartsWith(definition.mResidues, "[") ? mHasAnyNTerm : mHasResidueNTerm) = true;
    }
    if (definition.mCTerm) {
      (StartsWith(definition.mResidues, "\\") ? mHasAnyCTerm : mHasResidueCTerm) = true;
    }
  }
  // Only the n new definitions are entered here; those already in the list were counted by their
  // own Add, and going over them again would double their counts.
  for (std::size_t k = 0; k < n; ++k) {
    const cModification& definition = definitions[k];
    for (const char ch : definition.mResidues) {
      const int i = LetterIndex(static_cast<unsigned char>(ch));
      if (i < 0) {
        QEL::Fatal(std::string(kBadSyntax) + " Residue '" + std::string(1, ch) +
                   "' is not a letter A to Z.");
      }
      const bool variable = definition.mIsVariable;
      std::int32_t* count = variable ? mVariableCount : mFixedCount;
      const std::int32_t* otherCount = variable ? mFixedCount : mVariableCount;
      float* mass = variable ? mVariableMass : mFixedMass;
      // A repeated definition raises the count, while the mass stays that of one modification: M
      // at 16.0 added twice gives count 2 and mass 16.0. M at 16.0 and then at 32.0 ends the
      // process below, which GenerateCombinations can reach at level 2 when a list gives one
      // letter two masses.
      ++count[i];
      (variable ? mVariableLabel : mFixedLabel)[i] = definition.mLabel;
      if (otherCount[i] != 0) {
        QEL::Fatal(
            QEL::Format("Error: multiple modifications defined for the amino acid '%c'.", ch));
      }
      if (mass[i] != 0.0f && mass[i] != definition.mMass) {
        QEL::Fatal(
            QEL::Format("Error: multiple %s modifications defined for the amino acid '%c'.",
                        variable ? "variable" : "fixed", ch));
      }
      mass[i] = definition.mMass;
      if (variable) {
        mVariableCTermOnly[i] = definition.mCTerm;
        mVariableNTermOnly[i] = definition.mNTerm;
      }
    }
  }
}

// Leaves the definitions, shifts, links and terminal flags as they are; only the answers by letter
// are reset.
void cModificationTable::ClearLetterTables() {
  for (int i = 0; i < kLetterTableSize; ++i) {
    mFixedCount[i] = 0;
    mVariableCount[i] = 0;
    mFixedMass[i] = 0.0f;
    mVariableMass[i] = 0.0f;
    mVariableCTermOnly[i] = false;
    mVariableNTermOnly[i] = false;
    mFixedLabel[i].clear();
    mVariableLabel[i].clear();
  }
}

void cModificationTable::SortByMass() {
  std::stable_sort(mDefinitions.begin(), mDefinitions.end(), DefinitionLess);
}

// Works by position, so both tables must have been through SortByMass for the order of adding not
// to matter.
bool cModificationTable::HasSameDefinitions(const cModificationTable& other) const {
  if (mDefinitions.Count() != other.mDefinitions.Count()) {
    return false;
  }
  for (std::size_t i = 0; i < mDefinitions.Count(); ++i) {
    const cModification& a = mDefinitions[i];
    const cModification& b = other.mDefinitions[i];
    if (!(a.mMass == b.mMass) || a.mResidues != b.mResidues || a.mNTerm != b.mNTerm ||
        a.mCTerm != b.mCTerm) {
      return false;
    }
  }
  return true;
}

// Float rounding depends on the order of addition, so the total can change in its last bits when
// the definitions are reordered.
float cModificationTable::GetTotalMass() const {
  float total = 0.0f;
  for (const cModification& definition : mDefinitions) {
    total += definition.mMass;
  }
  return total;
}

int cModificationTable::GetFixedCount(char ch) const { return LetterEntry(mFixedCount, ch, 0); }

int cModificationTable::GetVariableCount(char ch) const {
  return LetterEntry(mVariableCount, ch, 0);
}

float cModificationTable::GetFixedMass(char ch) const { return LetterEntry(mFixedMass, ch, 0.0f); }

float cModificationTable::GetVariableMass(char ch) const {
  return LetterEntry(mVariableMass, ch, 0.0f);
}

const std::string& cModificationTable::GetFixedLabel(char ch) const {
  static const std::string kNone;
  return LetterEntry(mFixedLabel, ch, kNone);
}

const std::string& cModificationTable::GetVariableLabel(char ch) const {
  static const std::string kNone;
  return LetterEntry(mVariableLabel, ch, kNone);
}

bool cModificationTable::IsCTerminalOnly(char ch) const {
  return LetterEntry(mVariableCTermOnly, ch, false);
}

bool cModificationTable::IsNTerminalOnly(char ch) const {
  return LetterEntry(mVariableNTermOnly, ch, false);
}

// Each mass joins the list alone and added to every shift already there. Masses 16, 16 and 80 give
// 16, then 32, then 80, 96 and 112. With k definitions there are at most 2^k - 1 shifts, so the
// list can double with each one.
void cModificationTable::FillShifts() {
  mShifts.SetCount(0);
  for (const cModification& definition : mDefinitions) {
    const float mass = definition.mMass;
    // Taken before the mass is pushed, so that the mass is not added to itself: a single 16 would
    // otherwise also give 32.
    const std::size_t n = mShifts.Count();
    if (!Contains(mShifts, mass)) {
      mShifts.PushBack(mass);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float sum = mShifts[i] + mass;
      if (!Contains(mShifts, sum)) {
        mShifts.PushBack(sum);
      }
    }
  }
}

void cModificationTable::PrintCounts() const {
  std::string text;
  for (int i = 0; i < kLetterTableSize; ++i) {
    text += QEL::Format("%i", mFixedCount[i]);
  }
  text += '\n';
  for (int i = 0; i < kLetterTableSize; ++i) {
    text += QEL::Format("%i", mVariableCount[i]);
  }
  text += "\n\n";
  std::fputs(text.c_str(), stdout);
}

namespace {

// The definitions of a combination as a text: two combinations have equal keys exactly when
// HasSameDefinitions holds between them. Empty when a mass is not a number, as such a
// combination is the same as no other.
std::string DefinitionKey(const cModificationTable& table) {
  // Each definition adds the bytes of its mass, two flag characters, its residues and a zero byte
  // that ends the residues. The key follows list order, so the table must be sorted first. Labels
  // are left out because HasSameDefinitions ignores them.
  std::string key;
  for (const cModification& definition : table.GetDefinitions()) {
    if (std::isnan(definition.mMass)) {
      return {};
    }
    const float mass = definition.mMass == 0.0f ? 0.0f : definition.mMass;  // -0 == 0
    char bytes[sizeof mass];
    std::memcpy(bytes, &mass, sizeof mass);
    key.append(bytes, sizeof bytes);
    key += definition.mNTerm ? 'N' : '-';
    key += definition.mCTerm ? 'C' : '-';
    key += definition.mResidues;
    key += '\0';
  }
  return key;
}

}  // namespace

// Take M at 16 and S at 80 with maxLevel 2. Level 1 is 0 {M} and 1 {S}. Level 2 adds M to both,
// giving 2 {M,M} and 3 {M,S}, then S to both: {M,S} is found again, so 3 gets 0 as a second
// parent, and {S,S} becomes 4. levelEnds is then 1, 4.
void cModificationTable::GenerateCombinations(const QEL::cArray<cModification>& definitions,
                                              int maxLevel,
                                              QEL::cArray<cModificationTable>& combinations,
                                              std::vector<int>& levelEnds) {
  if (definitions.Empty() || maxLevel < 1) {
    return;
  }
  combinations.Clear();
  levelEnds.clear();
  for (const cModification& definition : definitions) {
    cModificationTable table;
    table.Add(&definition, 1);
    combinations.PushBack(std::move(table));
  }
  levelEnds.push_back(static_cast<int>(combinations.Count()) - 1);

  std::size_t previousFirst = 0;
  for (int level = 2; level <= maxLevel; ++level) {
    const std::size_t first = combinations.Count();
    // This level's combinations by their definitions: the first with a key is the one found.
    std::unordered_map<std::string, std::size_t> levelKeys;
    for (const cModification& definition : definitions) {
      // The bound is fixed before the level starts, so combinations pushed during this level are
      // not extended until the next.
      for (std::size_t q = previousFirst; q < first; ++q) {
        cModificationTable table;
        // Built anew from the definitions rather than copied, as a copy would also carry over the
        // links of combination q.
        table.Add(combinations[q].mDefinitions.Items(), combinations[q].mDefinitions.Count());
        // At most one N-terminal and one C-terminal modification per combination.
        if (definition.mNTerm && (table.mHasResidueNTerm || table.mHasAnyNTerm)) {
          continue;
        }
        if (definition.mCTerm && (table.mHasResidueCTerm || table.mHasAnyCTerm)) {
          continue;
        }
        table.Add(&definition, 1);
        // Sorting has to come before the key, or {M,S} and {S,M} would get different keys and both
        // be stored.
        table.SortByMass();
        std::string key = DefinitionKey(table);
        // An empty key marks a NaN mass: such a combination is neither looked up nor entered, so
        // it is always stored as new.
        const auto found = key.empty() ? levelKeys.end() : levelKeys.find(key);
        if (found != levelKeys.end()) {
          const std::size_t k = found->second;
          combinations[q].AddChild(static_cast<int>(k));
          combinations[k].AddParent(static_cast<int>(q));
          continue;
        }
        const std::size_t k = combinations.Count();
        // k is the count so far and the index the new table will get, so index 4095 is the last
        // one accepted.
        if (k >= kMaxCombinations) {
          QEL::Fatal(QEL::Format(
              "The %zu variable modifications give more than %zu combinations of up to %d of "
              "them: lower maxVariableModificationsPerSpectrum.",
              definitions.Count(), kMaxCombinations, maxLevel));
        }
        if (!key.empty()) {
          levelKeys.emplace(std::move(key), k);
        }
        combinations[q].AddChild(static_cast<int>(k));
        table.AddParent(static_cast<int>(q));
        combinations.Grow(k + 1);
        combinations.PushBack(std::move(table));
      }
    }
    // Recorded even when the level added nothing: a list of one N-terminal definition has no level
    // 2, and levelEnds becomes 0, 0.
    levelEnds.push_back(static_cast<int>(combinations.Count()) - 1);
    if (combinations.Count() == first) {
      break;  // what this level could not extend, no later level can
    }
    previousFirst = first;
  }
}

void cIntModificationStatistic::Increment(char ch) {
  const int i = LetterIndex(static_cast<unsigned char>(ch));
  if (i >= 0) {
    ++mCounts[i];
  }
}

// Bytes without a table entry are ignored just as in Increment, so paired calls stay balanced for
// them. A count already at zero means a removal without a matching placement.
void cIntModificationStatistic::Decrement(char ch) {
  const int i = LetterIndex(static_cast<unsigned char>(ch));
  if (i < 0) {
    return;
  }
  if (mCounts[i] == 0) {
    QEL::Fatal("cIntModificationStatistic: decrement below zero");
  }
  --mCounts[i];
}

std::int32_t cIntModificationStatistic::Get(char ch) const {
  const int i = LetterIndex(static_cast<unsigned char>(ch));
  return i < 0 ? 0 : mCounts[i];
}

void cIntModificationStatistic::Clear() {
  for (std::int32_t& count : mCounts) {
    count = 0;
  }
}
