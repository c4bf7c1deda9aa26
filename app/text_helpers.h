#pragma once

// Text helpers of the driver: reading the MGF file whole (or scanning its start) and walking it
// line by line.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Replaces every occurrence of from by to in text[0, size).
void ReplaceChar(char* text, std::size_t size, char from, char to);

// A text in one buffer whose bytes are not initialised when it is sized: whoever fills it
// touches its pages first (a whole MGF file read on every core, not zeroed by one thread
// beforehand).
class cTextBuffer {
 public:
  // size bytes of undefined value; what the buffer held is released.
  void Allocate(std::size_t size);
  void Clear() { Allocate(0); }
  char* Data() { return mBytes.get(); }
  std::size_t Size() const { return mSize; }
  std::string_view View() const { return {mBytes.get(), mSize}; }

 private:
  std::unique_ptr<char[]> mBytes;
  std::size_t mSize = 0;
};

enum class eFileRead { kRead, kCannotOpen, kCannotRead };

// text := the bytes of the file, then `extra` bytes of undefined value for the caller. A
// regular file is read in pieces of a few MiB on every core; anything else (a pipe) as one
// stream. kCannotOpen for a file that cannot be opened or is a folder, kCannotRead for a read
// that fails or a file that changes size meanwhile.
[[nodiscard]] eFileRead ReadFileText(const std::string& path, std::size_t extra,
                                     cTextBuffer& text);

enum class eFileStart { kMark, kBlank, kNoMark, kNotScanned, kCannotOpen, kCannotRead };

// What the file at path holds from its start up to the first `mark` (not empty): the mark,
// nothing but blanks, other bytes only, or a read that failed. What is no regular file (a pipe,
// whose bytes are its one reader's) is not read: kNotScanned. Opened without blocking, so that a
// FIFO with no writer holds nothing up. kCannotOpen as ReadFileText has it.
[[nodiscard]] eFileStart ScanFileStart(const std::string& path, std::string_view mark);

// line := text from cursor up to, not including, the next '\n'; cursor := just after it. Where
// no '\n' follows, the line is the rest of the text and cursor := text.size(); a cursor at or
// past the end gives an empty line and leaves the cursor at text.size().
void GetNextLine(const std::string& text, std::string& line, std::size_t& cursor);

// part / whole x 100 in f32, the percentages of the text and HTML reports; 0 for a whole of 0.
float Percent(int part, int whole);

// Ascending order of two unsigned ints, for qsort.
int CompareUInt(const void* a, const void* b);
