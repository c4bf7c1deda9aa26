#include "app/text_helpers.h"

#include <algorithm>
#include <cstring>

float Percent(int part, int whole) {
  return whole == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

void ReplaceChar(std::string& text, char from, char to) {
  // memchr passes over the text many bytes at a time; the character is usually rare.
  char* at = text.data();
  char* const end = at + text.size();
  while ((at = static_cast<char*>(std::memchr(at, from, static_cast<std::size_t>(end - at)))) !=
         nullptr) {
    *at++ = to;
  }
}

void ReadWholeStream(std::string& out, std::istream& in) {
  out.clear();
  // Every line ended by one '\n', the last one too: the stream's bytes and a '\n'. A seekable
  // stream is read whole in one block (with room for two more bytes: that line end and one
  // that the MGF reader adds), any other in blocks of 1 MiB.
  std::size_t block = std::size_t{1} << 20;
  if (std::streambuf* buffer = in.rdbuf(); buffer != nullptr) {
    const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
    if (here != std::streampos(-1) && end != std::streampos(-1) && end >= here &&
        buffer->pubseekpos(here, std::ios::in) == here) {
      block = static_cast<std::size_t>(end - here) + 2;
    }
  }
  std::size_t used = 0;
  while (in.good()) {
    out.resize(used + block);
    in.read(out.data() + used, static_cast<std::streamsize>(block));
    used += static_cast<std::size_t>(in.gcount());
  }
  out.resize(used);
  out += '\n';
}

void GetNextLine(const std::string& text, std::string& line, std::size_t& cursor) {
  if (cursor >= text.size()) {
    line.clear();
    cursor = text.size();
    return;
  }
  std::size_t end = text.find('\n', cursor);
  if (end == std::string::npos) {
    line.assign(text, cursor, std::string::npos);
    cursor = text.size();
    return;
  }
  line.assign(text, cursor, end - cursor);
  cursor = end + 1;
}

int CompareUInt(const void* a, const void* b) {
  const unsigned x = *static_cast<const unsigned*>(a);
  const unsigned y = *static_cast<const unsigned*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
