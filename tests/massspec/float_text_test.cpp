// The MGF reader's number parser against std::from_chars, which rounds as strtof does: the
// same end, error and float (bit for bit) for every text.

#include "massspec/internal/float_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "massspec_test_util.h"

namespace {

using massspec_internal::FromCharsFloat;
using massspec_test::Bits;

// Parses the text alone and with bytes behind it (the reader parses straight from the MGF
// text, eight bytes at a time where there is room), both ways.
void ExpectAgreement(const std::string& text) {
  for (const std::string& tail : {std::string(), std::string(" 12345678\n"), std::string("x")}) {
    const std::string whole = text + tail;
    const char* first = whole.data();
    const char* last = first + whole.size();
    float fast = -7.0f;
    float plain = -7.0f;
    const auto got = FromCharsFloat(first, last, fast);
    const auto want = std::from_chars(first, last, plain);
    ASSERT_EQ(got.ptr - first, want.ptr - first) << "'" << whole << "'";
    ASSERT_EQ(got.ec, want.ec) << "'" << whole << "'";
    if (want.ec == std::errc()) {
      ASSERT_EQ(Bits(fast), Bits(plain)) << "'" << whole << "': " << fast << " vs " << plain;
    }
  }
}

TEST(FloatText, EdgeCasesAgreeWithFromChars) {
  const char* const texts[] = {
      // The shapes of MGF files.
      "147.290603637695313", "3.42736", "457.723968505858977", "1503.961669921880002", "100",
      "0", "0.0", "-0", "-0.0", "00012.5", "0.000123", ".5", "5.", "-.5", "-5.",
      // Exponents, complete or not.
      "1e5", "1E5", "1e+5", "1e-5", "1.5e3x", "1e", "1e+", "1e-", "2.5E-3", "1e22", "1e23",
      "1e-22", "1e-23", "4e38", "3.4028234e38", "3.4028236e38", "1e39", "1e-39", "1e-46",
      "1e-50", "1e100000000000", "0e999999", "123456789e-30",
      // Digit counts around 8, 15, 16, 19 and 20.
      "12345678", "123456789", "1234567.8", "999999999999999", "9007199254740993",
      "9999999999999999999", "99999999999999999999", "1.2345678901234567890",
      "0.00000000000000000000000000001", "100000000000000000000000000000000",
      // Halfway between two floats, and next to it.
      "16777217", "16777219", "16777217.000000001", "16777216.999999999", "0.500000029802322387695312",
      "33554435", "1.00000005960464477539062", "1.00000005960464477539063",
      // Decimals whose nearest double is halfway between two floats: rounding that double
      // again would give the other float.
      "72.55106735229492", "53.33663749694824", "83.81953811645508", "82.32999801635742",
      "3826.33557128906251", "3826.335571289062501", "3793.918579101562501",
      // Beyond the float range either way (a range error), subnormal, and at the border of
      // the normal range.
      "-1e39", "3.40282357e38", "-1e-50", "7e-46", "1e-45", "-1e-39", "1.17549428e-38",
      "1.1754942e-38", "0.000000000000000000000000000000000000000000000000000001",
      // Not numbers, or not in the plain form.
      "", "-", ".", "-.", "e5", "+1", "inf", "-inf", "nan", "-nan", "infinity", "INF",
      "Infinity", "NaN", "nan(123)", "+inf", "0x1A", "0x1p3", "- 1",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ExpectAgreement(text);
  }
}

// Random decimals of every length the files hold and beyond, each digit count with and without
// a fraction and an exponent.
TEST(FloatText, RandomDecimalsAgreeWithFromChars) {
  std::mt19937_64 random(20261219);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 300000; ++i) {
    std::string text = (random() % 8 == 0) ? "-" : "";
    const int integerDigits = length(random) % 12;
    const int fractionDigits = length(random);
    for (int d = 0; d < integerDigits; ++d) {
      text += static_cast<char>('0' + digit(random));
    }
    if (random() % 4 != 0) {
      text += '.';
      for (int d = 0; d < fractionDigits; ++d) {
        text += static_cast<char>('0' + digit(random));
      }
    }
    if (random() % 5 == 0) {
      text += (random() % 2 ? "e" : "E") + std::to_string(exponent(random));
    }
    ExpectAgreement(text);
    if (testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

// Every float printed with 6 to 18 significant digits, as instruments and converters write
// them, reads back as std::from_chars reads it: the digits of the run's masses.
TEST(FloatText, PrintedFloatsAgreeWithFromChars) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> mass(50.0f, 4000.0f);
  std::uniform_real_distribution<float> intensity(0.0f, 1.0e7f);
  char text[64];
  for (int i = 0; i < 30000; ++i) {
    for (const float value : {mass(random), intensity(random)}) {
      for (const int digits : {6, 9, 12, 15, 17, 18}) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        ExpectAgreement(text);
        std::snprintf(text, sizeof text, "%.*f", digits - 3, static_cast<double>(value));
        ExpectAgreement(text);
      }
    }
    if (testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
