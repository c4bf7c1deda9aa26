#include "app/text_helpers.h"

#include <algorithm>

float Percent(int part, int whole) {
  return whole == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

void ReplaceChar(std::string& text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
}

void ReadWholeStream(std::string& out, std::istream& in) {
  out.clear();
  std::string line;
  while (in.good()) {
    std::getline(in, line);
    out += line;
    out += '\n';
  }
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
