#pragma once

#include <charconv>

namespace massspec_internal {

// std::from_chars(first, last, value) for a float in the general format: the same end, error
// and value for every text. Numbers of at most 19 digits and a decimal exponent within +-22 (the
// masses and intensities of MGF files) take a short way that reads their digits eight at a time
// and rounds once in double; every other text, and the rare number that lies too close to a
// rounding boundary of float for that, is left to std::from_chars.
std::from_chars_result FromCharsFloat(const char* first, const char* last, float& value);

}  // namespace massspec_internal
