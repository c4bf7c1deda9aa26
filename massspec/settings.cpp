#include "massspec/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>

#include "foundation/fatal.h"
#include "foundation/text_stream.h"
#include "massspec/fasta_source.h"
#include "massspec/settings_check.h"

spectrometrySettings* LP = nullptr;

template <typename T>
void cValueParameter<T>::Write(std::ostream& out) const {
  // Floats go out as doubles in the stream's current number format.
  using Printed = std::conditional_t<std::is_same_v<T, float>, double, const T&>;
  out << name << ": " << static_cast<Printed>(value) << std::endl;
}

template class cValueParameter<std::int32_t>;
template class cValueParameter<float>;
template class cValueParameter<std::string>;

void intParameter::SetValue(const char* text) {
  const long parsed = std::strtol(text, nullptr, 10);
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed));
}

void floatParameter::SetValue(const char* text) {
  const double parsed = std::strtod(text, nullptr);
  // A double beyond the float range has no float to round to: it becomes infinite.
  if (std::isfinite(parsed) && std::fabs(parsed) > std::numeric_limits<float>::max()) {
    const float infinity = std::numeric_limits<float>::infinity();
    value = parsed > 0 ? infinity : -infinity;
  } else {
    value = static_cast<float>(parsed);
  }
}

void stringParameter::SetValue(const char* text) { value = text; }

const char* spectrometryParameter::TextProblem(std::string_view text) const {
  if (mKind == eKind::kString) {
    return nullptr;
  }
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return "no value";
  }
  const std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  const double real = std::strtod(begin, &end);
  const bool isNumber = end != begin && *end == '\0';
  if (mKind == eKind::kFloat) {
    if (!isNumber) {
      return "not a number";
    }
    if (!std::isfinite(real)) {
      return "not a finite number";
    }
    // Beyond the float range SetValue gives an infinity.
    return std::fabs(real) > std::numeric_limits<float>::max() ? "beyond the range of a float"
                                                               : nullptr;
  }
  errno = 0;
  const long long whole = std::strtoll(begin, &end, 10);
  if (end == begin || *end != '\0') {
    return isNumber ? "not a whole number" : "not a number";
  }
  // SetValue would keep the low 32 bits of it: another number.
  if (errno == ERANGE || whole < std::numeric_limits<std::int32_t>::min() ||
      whole > std::numeric_limits<std::int32_t>::max()) {
    return "beyond the 32-bit integer range";
  }
  return nullptr;
}

namespace {

#define KESTRUM_PARAMETER_KEY(type, key, source) #key,
constexpr const char* kKeys[spectrometrySettings::kParameterCount] = {
    KESTRUM_SETTINGS_PARAMETERS(KESTRUM_PARAMETER_KEY)};
#undef KESTRUM_PARAMETER_KEY

#define KESTRUM_PARAMETER_SOURCE(type, key, source) source,
constexpr int kSources[spectrometrySettings::kParameterCount] = {
    KESTRUM_SETTINGS_PARAMETERS(KESTRUM_PARAMETER_SOURCE)};
#undef KESTRUM_PARAMETER_SOURCE

constexpr int kRunTimeValue = 0;
constexpr int kForcedZero = -1;

// The separators between a key and its value.
bool IsSeparator(char ch) { return ch == '=' || ch == ' '; }

}  // namespace

spectrometrySettings::spectrometrySettings() {
  int i = 0;
#define KESTRUM_LIST_PARAMETER(type, key, source) \
  mParameters[i++] = &key;                        \
  key.mKey = #key;
  KESTRUM_SETTINGS_PARAMETERS(KESTRUM_LIST_PARAMETER)
#undef KESTRUM_LIST_PARAMETER
}

int spectrometrySettings::ParameterSource(int i) { return kSources[i]; }

const char* spectrometrySettings::ParameterKey(int i) { return kKeys[i]; }

int spectrometrySettings::FindKey(std::string_view key) {
  const auto found = std::find(std::begin(kKeys), std::end(kKeys), key);
  return found == std::end(kKeys) ? -1 : static_cast<int>(found - std::begin(kKeys));
}

namespace {

struct cModifierListKey {
  stringParameter spectrometrySettings::*member;
  const char* key;
};

// By distance type.
constexpr cModifierListKey kModifierLists[] = {
    {&spectrometrySettings::modifiersHausdorff, "modifiersHausdorff"},
    {&spectrometrySettings::modifiersCosine, "modifiersCosine"},
    {&spectrometrySettings::modifiersPrecursorHausdorff, "modifiersPrecursorHausdorff"},
    {&spectrometrySettings::modifiersPrecursorCosine, "modifiersPrecursorCosine"},
    {&spectrometrySettings::modifiersHyperscore, "modifiersHyperscore"},
    {&spectrometrySettings::modifiersPrecursorHyperscore, "modifiersPrecursorHyperscore"},
    {&spectrometrySettings::modifiersSPC, "modifiersSPC"},
};

bool IsModifierListType(int distanceType) {
  return distanceType >= 0 && distanceType < static_cast<int>(std::size(kModifierLists));
}

}  // namespace

const stringParameter* spectrometrySettings::ModifierList(int distanceType) const {
  return IsModifierListType(distanceType) ? &(this->*kModifierLists[distanceType].member)
                                          : nullptr;
}

const char* spectrometrySettings::ModifierListKey(int distanceType) {
  return IsModifierListType(distanceType) ? kModifierLists[distanceType].key : nullptr;
}

void spectrometrySettings::Assign(const spectrometrySettings& other) {
  registry.SetCount(0);  // storage and capacity remain
  for (int i = 0; i < kParameterCount; ++i) {
    mParameters[i]->Assign(*other.mParameters[i]);
    registry.PushBack(mParameters[i]);
  }
}

void spectrometrySettings::RegisterInternalParameters() {
  for (int i = 0; i < kParameterCount; ++i) {
    if (kSources[i] == kRunTimeValue) {
      mParameters[i]->name = kKeys[i];
      registry.PushBack(mParameters[i]);
    }
  }
  for (int i = 0; i < kParameterCount; ++i) {
    if (kSources[i] == kForcedZero) {
      static_cast<intParameter*>(mParameters[i])->value = 0;
      mParameters[i]->name = kKeys[i];
      registry.PushBack(mParameters[i]);
    }
  }
}

spectrometryParameter* spectrometrySettings::SelectFileKey() const {
  spectrometryParameter* candidate = nullptr;
  std::string prefix;
  for (int i = 0; i < kParameterCount; ++i) {
    if (kSources[i] <= 0) {
      continue;
    }
    prefix.assign(kKeys[i]).push_back('=');
    if (line.MatchesPrefix(prefix.c_str())) {
      candidate = mParameters[i];
    }
  }
  return candidate;
}

namespace {

// A NUL, or a control character other than a tab inside a trimmed line: no line of text.
bool IsBinary(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// The text up to a comment (a '#' after a blank), without the blanks before it.
std::string_view WithoutComment(std::string_view text) {
  const std::size_t hash = text.find(" #");
  if (hash != std::string_view::npos) {
    text = text.substr(0, hash);
  } else if (!text.empty() && text.front() == '#') {
    text = {};
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// Ends the run on a line that sets no value: what the line holds, where it is, and why.
[[noreturn]] void Unresolved(std::string_view shown, std::size_t lineNumber, const char* path,
                             const std::string& why) {
  QEL::Fatal(QEL::Format("Unresolved line: %.*s (line %zu of '%s'): %s",
                         static_cast<int>(shown.size()), shown.data(), lineNumber, path,
                         why.c_str()));
}

}  // namespace

// The settings file, line by line:
// - each line is trimmed; an empty line or one beginning with '#' is a comment;
// - the key runs up to the first '=' or blank; the run of separators after it is consumed whole
//   ("kNN=20", "kNN 20" and "kNN = 20" all set kNN to 20) and the value runs up to the next
//   separator; a comment after it (a blank, then '#') is ignored;
// - a number must be one in full: "kNN=20 30" and "massErrorTolerance=0.4abc" end the run (see
//   SetCheckedValue); after a text value anything but a comment is ignored with a warning line
//   naming the key and that text;
// - a key selects the last file key in record order whose name begins with it, so keys may be
//   abbreviated ("cache" is cacheSize) and the internal parameters cannot be set;
// - a line without a separator, with an empty key or with a key that selects nothing ends the
//   run: "Unresolved line: <key>", its number and why, with the nearest key of a mistyped one;
// - the last of several lines with one key wins.
void spectrometrySettings::LoadFromFile(const char* path, bool echo) {
  std::ifstream file;
  if (!QEL::OpenInputFile(file, path)) {
    QEL::Fatal(QEL::Format("Could not open file '%s'", path));
  }
  if (echo) {
    std::cout << std::endl;
  }
  const std::string notText = "a settings file holds lines of text, key=value";
  std::string text;
  std::size_t lineNumber = 0;
  while (std::getline(file, text)) {
    ++lineNumber;
    if (text.find('\0') != std::string::npos) {
      Unresolved("binary data", lineNumber, path, notText);
    }
    line.Assign(text);
    line.Trim();
    if (line.Empty() || line[0] == '#') {
      continue;
    }
    if (IsBinary(line.View())) {
      Unresolved("binary data", lineNumber, path, notText);
    }
    char* chars = line.Buffer();
    const std::size_t length = line.Length();
    std::size_t keyEnd = 0;
    while (keyEnd < length && !IsSeparator(chars[keyEnd])) {
      ++keyEnd;
    }
    const std::string key(chars, keyEnd);
    if (keyEnd == 0) {
      Unresolved(line.View(), lineNumber, path, "no key before the value");
    }
    spectrometryParameter* parameter = nullptr;
    if (keyEnd < length) {
      chars[keyEnd] = '\0';  // the line now reads as its key
      parameter = SelectFileKey();
    }
    if (parameter == nullptr) {
      const int position = FindKey(key);
      if (position >= 0 && ParameterSource(position) <= 0) {
        Unresolved(key, lineNumber, path,
                   key + " is set by the program itself, not by a settings file");
      }
      // The line is the lone word: does it name a key?
      if (keyEnd == length && SelectFileKey() != nullptr) {
        Unresolved(key, lineNumber, path, "a key without a value (" + key + "=<value>)");
      }
      const char* closest = ClosestFileKey(key);
      Unresolved(key, lineNumber, path,
                 closest != nullptr
                     ? QEL::Format("no settings key begins with it; did you mean %s?", closest)
                     : std::string("no settings key begins with it (README.md lists them)"));
    }
    std::size_t valueBegin = keyEnd + 1;
    while (valueBegin < length && IsSeparator(chars[valueBegin])) {
      ++valueBegin;
    }
    std::size_t valueEnd = valueBegin;
    while (valueEnd < length && !IsSeparator(chars[valueEnd])) {
      ++valueEnd;
    }
    parameter->name = key;
    if (!parameter->IsText()) {
      // The whole rest of the line is the number, blanks and a comment aside.
      SetCheckedValue(*parameter,
                      std::string(WithoutComment({chars + valueBegin, length - valueBegin}))
                          .c_str());
    } else {
      // The value ends at its first separator whatever follows; what follows must not vanish
      // without a word, unless it is a comment.
      std::size_t restBegin = valueEnd;
      while (restBegin < length && chars[restBegin] == ' ') {
        ++restBegin;
      }
      const std::string ignored(WithoutComment({chars + restBegin, length - restBegin}));
      chars[valueEnd] = '\0';  // at most the terminating NUL
      SetCheckedValue(*parameter, chars + valueBegin);
      if (!ignored.empty()) {
        std::cout << "Warning: settings key '" << key << "' takes the value '"
                  << chars + valueBegin
                  << "' (a value ends at the first blank or '='); ignored the rest of the line: '"
                  << ignored << "'\n";
      }
    }
    registry.PushBack(parameter);
    if (echo) {
      parameter->Write(std::cout);
    }
  }
  if (file.bad()) {
    QEL::Fatal(QEL::Format("Could not read file '%s'", path));
  }
  RegisterInternalParameters();
}

void spectrometrySettings::CountPeptides(cFastaSource& source) {
  if (createOrSearch.value == 0) {
    source.Rewind(this);
    source.HandOutAll();
  }
  peptidesCount.value = static_cast<std::int32_t>(source.GetNextId());
}
