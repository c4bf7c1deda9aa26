#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/array.h"

namespace QEL {

// The library string: a NUL-terminated text in a cArray<char> whose count is the text length
// plus one. A string that was never assigned has no storage (capacity 0) and reads as the empty
// text; the settings reader tells "never assigned" apart through Capacity(). Text operations
// measure up to the first NUL, not the count.
class cString {
 public:
  cString() = default;
  cString(const char* text) { *this = text; }  // NOLINT: implicit like a literal
  cString(std::string_view text) { Assign(text); }
  cString(const cString& other) = default;
  cString(cString&&) noexcept = default;
  cString& operator=(cString&&) noexcept = default;

  cString& operator=(const char* text);
  cString& operator=(const cString& other);
  cString& operator=(char ch);
  // Replaces the text; the text may lie inside this string's own buffer.
  void Assign(std::string_view text);

  // The text becomes n copies of ch.
  void Fill(char ch, std::size_t n);
  // Appends the text, keeping the current one.
  void Append(std::string_view text);

  // Removes leading bytes whose value as a signed char is at most 0x20 (bytes 0x80-0xFF count as
  // blanks there) and trailing bytes whose unsigned value is at most 0x20.
  void Trim();
  // Cuts the text at its last '.', if any (the count is left unchanged).
  void RemoveExtension();
  // True when the string was never assigned, or when the first min(length, strlen(prefix)) bytes
  // of both agree (so a key is accepted as any non-empty prefix of a name).
  bool MatchesPrefix(const char* prefix) const;

  // Copies source[start ..) up to the first delimiter into out and returns the start of the next
  // token (the stop position plus one), or -1 when start is at or beyond the end of the text.
  // Consecutive delimiters give empty tokens; a final delimiter gives no final empty token.
  static long long Tokenize(const cString& source, std::size_t start, char delimiter,
                            cString& out);

  const char* Text() const { return mChars.Capacity() == 0 ? "" : mChars.Items(); }
  const char* c_str() const { return Text(); }
  std::string_view View() const { return Text(); }
  std::string Str() const { return Text(); }
  std::size_t Length() const;
  bool Empty() const { return Text()[0] == '\0'; }

  std::size_t Count() const { return mChars.Count(); }
  std::size_t Capacity() const { return mChars.Capacity(); }
  void Resize(std::size_t n, bool keep = true) { mChars.Resize(n, keep); }
  void Clear() { mChars.Clear(); }
  char* Buffer() { return mChars.Items(); }
  char& operator[](std::size_t i) { return mChars[i]; }
  char operator[](std::size_t i) const { return mChars[i]; }

  bool operator==(const cString& other) const { return View() == other.View(); }
  bool operator==(const char* text) const { return View() == std::string_view(text); }

 private:
  cArray<char> mChars;
};

}  // namespace QEL
