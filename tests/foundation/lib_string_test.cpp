/*
 * Pins down what callers of cString see: its text, its count, which includes the terminating NUL,
 * and its in-place edits. Each test builds its own strings and shares no state with the others.
 * Tokenize is driven as a loop, the position it returns being the start of the next call until -1
 * ends it.
 */
#include "foundation/lib_string.h"

#include <gtest/gtest.h>

namespace {

using QEL::cString;

TEST(String, NeverAssignedHasNoStorage) {
  cString never;
  EXPECT_EQ(never.Capacity(), 0u);
  EXPECT_STREQ(never.Text(), "");
  cString copy;
  // The source has no storage, yet the target must end up as a real empty string whose count of 1
  // is the terminator alone.
  copy = never;
  EXPECT_STREQ(copy.Text(), "");
  EXPECT_EQ(copy.Count(), 1u);
}

TEST(String, AssignmentSetsCountToLengthPlusOne) {
  cString s("abc");
  EXPECT_EQ(s.Count(), 4u);
  s = 'x';
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_EQ(s, "x");
  s.Fill('-', 3);
  EXPECT_EQ(s, "---");
  s.Append("ab");
  EXPECT_EQ(s, "---ab");
  EXPECT_EQ(s.Count(), 6u);
  cString fresh;
  fresh.Append("q");
  EXPECT_EQ(fresh, "q");
}

// Assigning a part of a string's own text to it must not read freed or overwritten bytes.
TEST(String, AssignmentFromItsOwnBuffer) {
  cString s("hello world, a longer text than sixteen");
  s = s.Text() + 6;
  EXPECT_EQ(s, "world, a longer text than sixteen");
  // The argument points into the string that is growing from 33 to 66 characters, so the source
  // must outlive a reallocation and the overwriting of the old terminator.
  s.Append(s.Text());
  EXPECT_EQ(s, "world, a longer text than sixteenworld, a longer text than sixteen");
}

TEST(String, Trim) {
  struct Case {
    const char* in;
    const char* out;
    std::size_t count;
  };
  const Case cases[] = {
      {"  a b \t", "a b", 4},
      {"   ", "", 1},
      {"\xC3" "ab\xC3", "ab\xC3", 4},  // high bytes are blanks in front only
      {"x", "x", 2},
      {"\r\nkey=1\r", "key=1", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    cString s(c.in);
    s.Trim();
    EXPECT_EQ(s, c.out);
    // The count must shrink with the text: "  a b \t" goes from 8 to 4.
    EXPECT_EQ(s.Count(), c.count);
  }
}

TEST(String, Tokenize) {
  cString source("a,,b");
  cString token;
  std::vector<std::pair<std::string, long long>> got;
  // For "a,,b" the position runs 0, 2, 3, 5. The last value is one past the length, so the next
  // call returns -1.
  for (long long at = 0; (at = cString::Tokenize(source, static_cast<std::size_t>(at), ',', token)) != -1;) {
    got.emplace_back(token.Str(), at);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{{"a", 2}, {"", 3}, {"b", 5}}));

  cString trailing("a,");
  EXPECT_EQ(cString::Tokenize(trailing, 0, ',', token), 2);
  EXPECT_EQ(token, "a");
  // A start equal to the length yields no token, so a trailing separator adds no empty one, unlike
  // the pair of commas above.
  EXPECT_EQ(cString::Tokenize(trailing, 2, ',', token), -1);
  EXPECT_EQ(cString::Tokenize(cString(), 0, ',', token), -1);
}

TEST(String, RemoveExtension) {
  cString s("dir.d/file.tar.gz");
  s.RemoveExtension();
  EXPECT_EQ(s, "dir.d/file.tar");
  cString none("file");
  none.RemoveExtension();
  EXPECT_EQ(none, "file");
}

TEST(String, MatchesPrefix) {
  struct Case {
    const char* text;
    const char* name;
    bool match;
  };
  // The string must be a start of the name, not the reverse: "cacheSizes" fails at its last
  // letter, where the name has '='.
  const Case cases[] = {
      {"cache", "cacheSize=", true},      {"cacheSize", "cacheSize=", true},
      {"cacheSizes", "cacheSize=", false}, {"kNN", "cacheSize=", false},
      {"", "cacheSize=", true},           {"limit", "xlimit=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cString(c.text).MatchesPrefix(c.name), c.match);
  }
  EXPECT_TRUE(cString().MatchesPrefix("anything="));  // never assigned
}

}  // namespace
