#pragma once

// The report sink of a search job: every text and number of the job's report goes to standard
// output, to the plain-text report file, or both, in fixed notation with 3 decimals.

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

// An output stream that writes each character first to standard output (when the console flag
// is set) and then to the report file (when there is one). It formats numbers once, in fixed
// notation with 3 decimals, so both receive the same text. Flushing it (std::endl, std::flush)
// flushes standard output and then the file, so each report line reaches both at once.
// Used by the main thread only.
class cTeeStream : public std::ostream {
 public:
  // file: the report file or null; not owned, it must outlive the sink. Setting the console flag
  // also switches standard output itself to fixed notation with 3 decimals; a file gets the same
  // format.
  cTeeStream(bool console, std::ostream* file);
  cTeeStream(const cTeeStream&) = delete;
  cTeeStream& operator=(const cTeeStream&) = delete;

  bool Console() const { return mBuffer.mConsole; }
  std::ostream* File() const { return mBuffer.mFile; }

 private:
  class cTeeBuffer : public std::streambuf {
   public:
    cTeeBuffer(bool console, std::ostream* file) : mConsole(console), mFile(file) {}

    bool mConsole;
    std::ostream* mFile;  // not owned

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;
  };

  cTeeBuffer mBuffer;
};

// The name of a report file: with overwrite 0, "_" and the stamp (decimal) go before the
// extension of the last path component ("run.txt" -> "run_1234.txt", "out.d/report" ->
// "out.d/report_1234"); with overwrite non-zero the name is returned unchanged.
std::string MakeReportFileName(std::string_view name, int overwrite, std::uint32_t stamp);

// Creates (truncates) a report file for writing. A file that cannot be created ends the process
// with a one-line message naming it (exit code 1), so that a search never runs only to lose its
// report.
std::unique_ptr<std::ofstream> OpenReportFile(const std::string& path);

// Writes the HTML report's style sheet as report.css in the folder of the HTML report file at
// htmlReportPath, unless a file of that name is there already (a style sheet of the user's own,
// or the one an earlier run wrote): the page links it by that relative name. A style sheet that
// cannot be written is removed and ends the process with a one-line message naming it (exit
// code 1).
void WriteReportStyleSheet(std::string_view htmlReportPath);
