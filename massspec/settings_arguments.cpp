// The positional form of the settings: the 105 values a web front end passes on the command line.

#include <cstdint>
#include <cstdlib>

#include "foundation/fatal.h"
#include "massspec/settings.h"
#include "massspec/settings_check.h"

namespace {

// argv[0] is the program path and argv[1] to argv[105] the values.
constexpr int kPositionalArgumentCount = 106;

}  // namespace

// For each argument 1, 3, 4, ..., 105 in that order, the file key it belongs to is set from it,
// named with its full key and registered; then the internal parameters are registered. The
// values are checked as those of a settings file: a number must be one in full (see
// SetCheckedValue), the ranges are CheckSettings'. Conversions:
// - fastaSrc (argument 1) and mgfFile (3) take their argument whole; every other text drops the
//   first character of its argument, which the front end puts before each of them (so an empty
//   text is passed as one character; an empty argument also gives the empty text);
// - numbers as the settings file reads them (the parameters' SetValue), except
//   peakSelectionWindow (argument 17), which is read as a base-10 integer: a fractional part is
//   dropped.
void spectrometrySettings::LoadFromArguments(int argc, const char* const* argv) {
  if (argc < kPositionalArgumentCount || argv == nullptr) {
    QEL::Fatal("Invalid input parameters.");
  }
  // The record position of each argument.
  int positionOf[kPositionalArgumentCount] = {};
  for (int i = 0; i < kParameterCount; ++i) {
    if (ParameterSource(i) > 0) {
      positionOf[ParameterSource(i)] = i + 1;
    }
  }
  for (int argument = 1; argument < kPositionalArgumentCount; ++argument) {
    if (positionOf[argument] == 0) {
      continue;  // the thread count
    }
    const int i = positionOf[argument] - 1;
    spectrometryParameter& parameter = Parameter(i);
    const char* text = argv[argument];
    if (&parameter == &peakSelectionWindow) {
      if (const char* problem = parameter.TextProblem(text)) {
        QEL::Fatal(RefusalLine(parameter, text, problem));
      }
      peakSelectionWindow.value = static_cast<float>(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtol(text, nullptr, 10))));
    } else if (parameter.IsText() && &parameter != &fastaSrc && &parameter != &mgfFile) {
      SetCheckedValue(parameter, text[0] == '\0' ? text : text + 1);
    } else {
      SetCheckedValue(parameter, text);
    }
    parameter.name = ParameterKey(i);
    registry.PushBack(&parameter);
  }
  RegisterInternalParameters();
}
