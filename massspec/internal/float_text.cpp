#include "massspec/internal/float_text.h"

#include <fast_float/fast_float.h>

#include <cfloat>
#include <cmath>
#include <system_error>

namespace massspec_internal {
namespace {

// Whether the digits before the exponent of a number text hold one other than 0.
bool HasNonZeroDigit(const char* first, const char* last) {
  for (const char* p = first; p != last && *p != 'e' && *p != 'E'; ++p) {
    if (*p >= '1' && *p <= '9') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::from_chars_result FromCharsFloat(const char* first, const char* last, float& value) {
  float parsed = 0.0f;
  const auto [ptr, ec] = fast_float::from_chars(first, last, parsed);
  if (ec == std::errc()) {
    // fast_float reports no range error (it gives infinity, a subnormal or zero) and reads inf
    // and nan in spellings of its own: it is taken only for a normal float strictly inside the
    // range, and for a zero written as one.
    const float magnitude = std::fabs(parsed);
    if ((magnitude > FLT_MIN && magnitude < FLT_MAX) ||
        (parsed == 0.0f && !HasNonZeroDigit(first, ptr))) {
      value = parsed;
      return {ptr, ec};
    }
  }
  return std::from_chars(first, last, value);
}

}  // namespace massspec_internal
