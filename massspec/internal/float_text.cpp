#include "massspec/internal/float_text.h"

#include <cstdint>
#include <cstring>
#include <system_error>

namespace massspec_internal {
namespace {

// Digits read exactly into an unsigned 64-bit number: 10^19 - 1 is the largest that fits.
constexpr int kMostDigits = 19;
constexpr std::uint64_t kPowersOfTenInteger[9] = {1,      10,      100,      1000,     10000,
                                                  100000, 1000000, 10000000, 100000000};
// Powers of ten exact in double.
constexpr int kLargestExactPower = 22;
constexpr double kPowersOfTen[kLargestExactPower + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Integers below this are doubles.
constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;
// Above this the float might overflow: from_chars decides.
constexpr double kLargeForFloat = 1e38;
// An explicit exponent beyond this takes the long way; its digits stop counting here.
constexpr int kExponentBound = 1 << 20;

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// The run of digits at p, at most 8 of them: their count, and their value in `value`.
int DigitRun(const char* p, const char* last, std::uint64_t& value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (last - p >= 8) {
    // Eight bytes at once, the first in the lowest byte. A byte is a digit when its high nibble
    // is 3 and stays 3 with 6 added; the carry of a byte above 0xF9 only spoils the bytes after
    // it, which come after the first non-digit anyway.
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, p, sizeof chunk);
    const std::uint64_t high = 0xF0F0F0F0F0F0F0F0u;
    const std::uint64_t others =
        ((chunk & high) | (((chunk + 0x0606060606060606u) & high) >> 4)) ^ 0x3333333333333333u;
    const int count = others == 0 ? 8 : __builtin_ctzll(others) >> 3;
    if (count == 0) {
      value = 0;
      return 0;
    }
    // The digits' values moved to the top bytes (the bytes below are leading zeros), then
    // combined pairwise: 2 digits per 16 bits, 4 per 32 bits, 8.
    std::uint64_t v = (chunk - 0x3030303030303030u) << (8 * (8 - count));
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFu) * 0x000F424000000064u) +
         (((v >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >>
        32;
    value = v & 0xFFFFFFFFu;
    return count;
  }
#endif
  int count = 0;
  value = 0;
  for (; count < 8 && p + count != last && IsDigit(p[count]); ++count) {
    value = value * 10 + static_cast<std::uint64_t>(p[count] - '0');
  }
  return count;
}

// Appends the run of digits at p to `digits`; false when they would be more than kMostDigits.
bool ReadDigits(const char*& p, const char* last, std::uint64_t& digits, int& count) {
  for (;;) {
    std::uint64_t run = 0;
    const int n = DigitRun(p, last, run);
    if (count + n > kMostDigits) {
      return false;
    }
    digits = digits * kPowersOfTenInteger[n] + run;
    count += n;
    p += n;
    if (n < 8) {
      return true;
    }
  }
}

// Whether a positive double of the float range lies exactly halfway between two floats: then
// rounding it to float may differ from rounding the decimal it stands for. At any other double,
// the nearest float to the double is the nearest float to the decimal (a halfway point is itself
// a double, so the decimal and its nearest double lie on one side of it).
bool IsHalfwayBetweenFloats(double d) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  // The 29 fraction bits of a double below the 23 of a float: a 1 and then zeros.
  return (bits & 0x1FFFFFFFu) == 0x10000000u;
}

}  // namespace

std::from_chars_result FromCharsFloat(const char* first, const char* last, float& value) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  p += negative ? 1 : 0;
  // The number is digits x 10^exponent.
  std::uint64_t digits = 0;
  int count = 0;
  if (!ReadDigits(p, last, digits, count)) {
    return std::from_chars(first, last, value);
  }
  int fractionDigits = 0;
  if (p != last && *p == '.') {
    ++p;
    const int before = count;
    if (!ReadDigits(p, last, digits, count)) {
      return std::from_chars(first, last, value);
    }
    fractionDigits = count - before;
  }
  if (count == 0) {
    return std::from_chars(first, last, value);  // no number, or inf and nan
  }
  int exponent = -fractionDigits;
  // An exponent needs a digit; without one the 'e' is not part of the number.
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool negativeExponent = q != last && *q == '-';
    q += q != last && (*q == '-' || *q == '+') ? 1 : 0;
    if (q != last && IsDigit(*q)) {
      int written = 0;
      for (; q != last && IsDigit(*q); ++q) {
        written = written < kExponentBound ? written * 10 + (*q - '0') : written;
      }
      exponent += negativeExponent ? -written : written;
      p = q;
    }
  }
  if (digits == 0) {
    value = negative ? -0.0f : 0.0f;
    return {p, std::errc()};
  }
  if (exponent < -kLargestExactPower || exponent > kLargestExactPower) {
    return std::from_chars(first, last, value);
  }
  // The digits as a double: exact below 2^53; above, cut to their top 53 bits, so the number
  // lies between the cut value and the next one up (both exact doubles).
  double low = 0.0;
  double high = 0.0;
  bool cut = false;
  if (digits < kExactInDouble) {
    low = static_cast<double>(digits);
  } else {
    const int shift = 64 - __builtin_clzll(digits) - 53;
    const std::uint64_t top = digits >> shift;
    const double unit = static_cast<double>(std::uint64_t{1} << shift);
    cut = (digits & ((std::uint64_t{1} << shift) - 1)) != 0;
    low = static_cast<double>(top) * unit;
    high = static_cast<double>(top + 1) * unit;
  }
  // One correctly rounded operation on exact doubles each.
  const double scale = kPowersOfTen[exponent < 0 ? -exponent : exponent];
  const auto scaled = [&](double d) { return exponent < 0 ? d / scale : d * scale; };
  low = scaled(low);
  if (low >= kLargeForFloat || IsHalfwayBetweenFloats(low)) {
    return std::from_chars(first, last, value);
  }
  const float rounded = static_cast<float>(low);
  if (cut) {
    // The number's float is known when both ends round to the same one.
    high = scaled(high);
    if (high >= kLargeForFloat || IsHalfwayBetweenFloats(high) ||
        static_cast<float>(high) != rounded) {
      return std::from_chars(first, last, value);
    }
  }
  value = negative ? -rounded : rounded;
  return {p, std::errc()};
}

}  // namespace massspec_internal
