#pragma once

#include <charconv>

namespace massspec_internal {

// std::from_chars(first, last, value) for a float in the general format: the same end, error
// and value for every text. fast_float reads it; what lies where the two may differ (no
// number, inf and nan, values at or beyond the ends of the normal range, a zero that stands for
// a non-zero number) is left to std::from_chars.
std::from_chars_result FromCharsFloat(const char* first, const char* last, float& value);

}  // namespace massspec_internal
