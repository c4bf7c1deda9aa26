#include "massspec/settings.h"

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
#include "massspec/ms_distance.h"
#include "massspec/theoretical_spectrum.h"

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
#define KESTRUM_LIST_PARAMETER(type, key, source) mParameters[i++] = &key;
  KESTRUM_SETTINGS_PARAMETERS(KESTRUM_LIST_PARAMETER)
#undef KESTRUM_LIST_PARAMETER
}

int spectrometrySettings::ParameterSource(int i) { return kSources[i]; }

const char* spectrometrySettings::ParameterKey(int i) { return kKeys[i]; }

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

// The settings file, line by line:
// - each line is trimmed; an empty line or one beginning with '#' is a comment;
// - the key runs up to the first '=' or blank; the run of separators after it is consumed whole
//   ("kNN=20", "kNN 20" and "kNN = 20" all set kNN to 20) and the value runs up to the next
//   separator; anything after it is ignored with a warning line naming the key and that text;
// - a key selects the last file key in record order whose name begins with it, so keys may be
//   abbreviated ("cache" is cacheSize) and the internal parameters cannot be set;
// - a line without a separator, with an empty key or with a key that selects nothing prints
//   "Unresolved line: <key>"; the last of several lines with one key wins.
void spectrometrySettings::LoadFromFile(const char* path, bool echo) {
  std::ifstream file;
  if (!QEL::OpenInputFile(file, path)) {
    QEL::Fatal(QEL::Format("Could not open file '%s'", path));
  }
  if (echo) {
    std::cout << std::endl;
  }
  std::string text;
  while (std::getline(file, text)) {
    line.Assign(text);
    line.Trim();
    if (line.Empty() || line[0] == '#') {
      continue;
    }
    char* chars = line.Buffer();
    const std::size_t length = line.Length();
    std::size_t keyEnd = 0;
    while (keyEnd < length && !IsSeparator(chars[keyEnd])) {
      ++keyEnd;
    }
    spectrometryParameter* parameter = nullptr;
    if (keyEnd < length) {
      chars[keyEnd] = '\0';  // the line now reads as its key
      if (keyEnd > 0) {
        parameter = SelectFileKey();
      }
    }
    if (parameter == nullptr) {
      std::cout << "Unresolved line: " << line.Text() << "\n";
      continue;
    }
    std::size_t valueBegin = keyEnd + 1;
    while (valueBegin < length && IsSeparator(chars[valueBegin])) {
      ++valueBegin;
    }
    std::size_t valueEnd = valueBegin;
    while (valueEnd < length && !IsSeparator(chars[valueEnd])) {
      ++valueEnd;
    }
    // The value ends there whatever follows; what follows must not vanish without a word.
    std::size_t restBegin = valueEnd;
    while (restBegin < length && chars[restBegin] == ' ') {
      ++restBegin;
    }
    const std::string ignored(chars + restBegin, length - restBegin);
    chars[valueEnd] = '\0';  // at most the terminating NUL
    parameter->name = line.Text();
    parameter->SetValue(chars + valueBegin);
    if (!ignored.empty()) {
      std::cout << "Warning: settings key '" << line.Text() << "' takes the value '"
                << chars + valueBegin
                << "' (a value ends at the first blank or '='); ignored the rest of the line: '"
                << ignored << "'\n";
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
  CheckIonTypes(ionTypes.value);
  CheckDistanceSettings(*this);
}

void spectrometrySettings::CountPeptides(cFastaSource& source) {
  if (createOrSearch.value == 0) {
    source.Rewind(this);
    source.HandOutAll();
  }
  peptidesCount.value = static_cast<std::int32_t>(source.GetNextId());
}
