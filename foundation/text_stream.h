#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "foundation/lib_string.h"
#include "foundation/lockable.h"

namespace QEL {

// A text file read and written line by line over a buffered stdio FILE: the multifile's
// navigation file and the settings file use it.
//
// Not synchronised: the owner takes the stream's lock (the multifile holds its own writer lock
// around every use of its navigation file). Interrupted system calls (EINTR) are retried.
class cTextIOStream : public cLockableObject {
 public:
  cTextIOStream() = default;
  cTextIOStream(const cTextIOStream&) = delete;
  cTextIOStream& operator=(const cTextIOStream&) = delete;
  virtual ~cTextIOStream();

  // Closes any open file first. write true creates or truncates the file for reading and
  // writing; write false opens an existing file for reading only, so read-only files open.
  // On failure prints "Error during fopen_s: 1" (no line break) and returns false.
  [[nodiscard]] bool Open(const char* path, bool write);
  virtual void Close();
  bool IsOpen() const { return mFile != nullptr; }

  [[nodiscard]] bool Flush();

  // The next line without its '\n' (a '\r' before it stays), however long it is. A last line
  // without a line break counts. False at the end of the file or on a read error.
  [[nodiscard]] bool ReadLine(cString& line);

  // The text and a '\n'.
  [[nodiscard]] bool WriteLine(std::string_view text);

  [[nodiscard]] bool SeekToEnd();

 private:
  std::FILE* mFile = nullptr;
  std::string mLine;  // reused across ReadLine calls
};

// Opens the file for reading as bytes. False when it cannot be opened or is a folder: a folder
// opens for reading on Linux and then fails every read, so it would pass for an empty file.
[[nodiscard]] bool OpenInputFile(std::ifstream& in, const std::string& path);

}  // namespace QEL
