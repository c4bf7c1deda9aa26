/*
 * Implements text editing on top of a character array that keeps a terminating NUL. Assign and
 * Append do the storage work, and the assignment operators, Fill and Tokenize go through Assign.
 * Both set the array count to the text length plus one, and both first copy a text that lies in
 * the string's own buffer.
 */
#include "foundation/lib_string.h"

#include <cstring>

namespace QEL {

std::size_t cString::Length() const { return std::strlen(Text()); }

void cString::Assign(std::string_view text) {
  const char* begin = mChars.Items();
  if (begin != nullptr && text.data() >= begin && text.data() < begin + mChars.Capacity()) {
    const std::string copy(text);  // the text is about to be overwritten
    // The copy has its own storage, so this call takes the normal path and the recursion is one
    // level deep.
    Assign(std::string_view(copy));
    return;
  }
  const std::size_t count = text.size() + 1;
  if (mChars.Capacity() < count) {
    mChars.Resize(count, /*keep=*/false);
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) {
    std::memcpy(mChars.Items(), text.data(), text.size());
  }
  mChars[text.size()] = '\0';
  mChars.SetCount(count);
}

cString& cString::operator=(const char* text) {
  // A null pointer gives an assigned empty text: storage for the NUL exists afterwards, so
  // Capacity() no longer reports "never assigned".
  Assign(text == nullptr ? std::string_view() : std::string_view(text));
  return *this;
}

cString& cString::operator=(const cString& other) {
  if (this != &other) {
    Assign(other.View());
  }
  return *this;
}

cString& cString::operator=(char ch) {
  Assign(std::string_view(&ch, 1));
  return *this;
}

void cString::Fill(char ch, std::size_t n) { Assign(std::string(n, ch)); }

void cString::Append(std::string_view text) {
  const char* begin = mChars.Items();
  if (begin != nullptr && text.data() >= begin && text.data() < begin + mChars.Capacity()) {
    const std::string copy(text);
    Append(std::string_view(copy));
    return;
  }
  std::size_t length = 0;
  if (mChars.Capacity() != 0) {
    // The length is measured up to the NUL, not taken from the count. After RemoveExtension turns
    // "a.txt" into "a", appending ".bin" therefore starts at index 1 and gives "a.bin".
    length = Length();
    mChars.Resize(length + text.size() + 1, /*keep=*/true);
  } else {
    mChars.Resize(text.size() + 1, /*keep=*/false);
  }
  if (!text.empty()) {
    std::memcpy(mChars.Items() + length, text.data(), text.size());
  }
  mChars[length + text.size()] = '\0';
  mChars.SetCount(length + text.size() + 1);
}

void cString::Trim() {
  if (mChars.Capacity() == 0) {
    return;
  }
  char* text = mChars.Items();
  const std::size_t length = std::strlen(text);
  if (length == 0) {
    return;
  }
  std::size_t first = 0;
  while (first < length && static_cast<signed char>(text[first]) <= 0x20) {
    ++first;
  }
  std::size_t last = length;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) {
    --last;
  }
  const std::size_t kept = last - first;
  // Source and target overlap, hence memmove. For " ab ", first is 1 and last is 3, so 2 bytes
  // move to the front and the count becomes 3. An all-blank text ends with kept = 0.
  std::memmove(text, text + first, kept);
  text[kept] = '\0';
  mChars.SetCount(kept + 1);
}

void cString::RemoveExtension() {
  if (mChars.Capacity() == 0) {
    return;
  }
  char* dot = std::strrchr(mChars.Items(), '.');
  if (dot != nullptr) {
    *dot = '\0';
  }
}

bool cString::MatchesPrefix(const char* prefix) const {
  if (mChars.Capacity() == 0) {
    return true;
  }
  // Comparing "blo" with "block" gives k = 3 and matches; so does "blocks", with k = 5.
  const std::size_t k = std::min(Length(), std::strlen(prefix));
  return k == 0 || std::memcmp(Text(), prefix, k) == 0;
}

long long cString::Tokenize(const cString& source, std::size_t start, char delimiter,
                            cString& out) {
  if (source.Capacity() == 0) {
    return -1;
  }
  const std::string_view text = source.View();
  if (start >= text.size()) {
    return -1;
  }
  std::size_t stop = text.find(delimiter, start);
  if (stop == std::string_view::npos) {
    stop = text.size();
  }
  out.Assign(text.substr(start, stop - start));
  // For "a,b" the calls return 2, then 4, then -1, because 4 lies beyond the length of 3. On -1,
  // out is left untouched.
  return static_cast<long long>(stop + 1);
}

}  // namespace QEL
