#pragma once

// Text helpers of the driver: reading the MGF file whole and walking it line by line.

#include <cstddef>
#include <istream>
#include <string>

// Replaces every occurrence of from by to.
void ReplaceChar(std::string& text, char from, char to);

// out := the stream's lines, each followed by "\n" (the stream's own line ends are dropped, so
// "\r\n" leaves its '\r'). A stream that ends with a line end yields one more empty line, and an
// empty stream yields "\n".
void ReadWholeStream(std::string& out, std::istream& in);

// line := text from cursor up to, not including, the next '\n'; cursor := just after it. Where
// no '\n' follows, the line is the rest of the text and cursor := text.size(); a cursor at or
// past the end gives an empty line and leaves the cursor at text.size().
void GetNextLine(const std::string& text, std::string& line, std::size_t& cursor);

// part / whole x 100 in f32, the percentages of the text and HTML reports; 0 for a whole of 0.
float Percent(int part, int whole);

// Ascending order of two unsigned ints, for qsort.
int CompareUInt(const void* a, const void* b);
