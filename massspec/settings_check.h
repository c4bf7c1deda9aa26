#pragma once

// What the settings may hold. Every refused value ends the run with one line that names the key,
// the value and what is allowed (exit code 1), before any other file is read or written:
// - the text of a number is checked as it is read (SetCheckedValue): it must be a number in full
//   (blanks around it, or a trailing comment in a settings file, aside), finite, an integer
//   within 32 bits; this holds for every numeric key, whatever the run reads;
// - the values are checked against the rule table once the settings are read (CheckSettings):
//   a rule holds in the runs that read its key (a PM-tree rule in program mode 2, a rule of the
//   query phase in runs that search), so a setting that the run never reads is not refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "massspec/settings.h"

// The runs in which a rule holds: true when the run reads the rule's key.
using SettingsCondition = bool (*)(const spectrometrySettings&);

// One rule of the table: in the runs of `readBy` the value of `key` must lie in [low, high]
// (low excluded with lowOpen) or, for a code table, be one of the codes of the bit mask `codes`
// (bit c for code c). `meaning` says what the value is, for the message; `refusal`, when
// given, is the program's own message for a refused value, which the line then begins with.
struct cSettingRule {
  const char* key;
  SettingsCondition readBy;
  double low;
  bool lowOpen;
  double high;
  std::uint32_t codes;
  const char* meaning;
  const char* refusal;
};

// The rules in record order (a key may have several, each with its own condition).
const cSettingRule* SettingRulesBegin();
const cSettingRule* SettingRulesEnd();

// What the first rule of a record member's key allows ("1 or more", "0 to 4, 7 or 8"), empty
// for a key without rules and for a parameter outside a record.
std::string AllowedValues(const spectrometryParameter& parameter);

// The refusal of the value shown (as written, or as held) for a record member: "Invalid setting
// <key> = <value>: <problem>; allowed <allowed> (<meaning>)." with what is known of the key; a
// rule's own refusal text comes first when given. A parameter outside a record is named by its
// name.
std::string RefusalLine(const spectrometryParameter& parameter, std::string_view shownValue,
                        const char* problem);

// Sets the parameter of a record from the text of its value as SetValue does, once the text is
// a value of the parameter's kind (spectrometryParameter::TextProblem; a modifier weight list
// must hold ';'-separated numbers, empty items aside); otherwise ends the run with the refusal
// line.
void SetCheckedValue(spectrometryParameter& parameter, const char* text);

// Ends the run with the refusal line of the first rule that the settings break in a run that
// reads its key; returns when every rule holds.
void CheckSettings(const spectrometrySettings& settings);

// The rule that the settings break first, or null; its refusal line, or "" (CheckSettings
// without the ending).
const cSettingRule* FirstBrokenRule(const spectrometrySettings& settings);
std::string SettingsRefusal(const spectrometrySettings& settings);

// The file key that a key naming none was most likely meant to be: the nearest by edit
// distance, letter case aside, when it is near enough to be a slip (at most a third of the
// key's letters, at least 1); null when no key is that near.
const char* ClosestFileKey(std::string_view key);
