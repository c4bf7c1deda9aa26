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

#include "foundation/pending_file.h"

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

// A report file of a search job (the text report, the HTML report, its style sheet): written
// through Stream() under a temporary name beside its path, it appears under its path only when
// the job publishes its outputs, so that a run that fails leaves the file of the run before
// whole (or none).
class cReportFile {
 public:
  // Creates the temporary file; a folder that takes none ends the process with one line:
  // "<refusal> '<path>': <reason>" (exit code 1), so that a search never runs only to lose its
  // report.
  cReportFile(std::string path, const char* refusal);
  cReportFile(const cReportFile&) = delete;
  cReportFile& operator=(const cReportFile&) = delete;

  std::ostream& Stream() { return mStream; }
  const std::string& Path() const { return mFile.Path(); }

  // Closes the stream and makes sure the file is on disk, whole and ends with expectedEnd
  // (empty: no check), then hands it to `outputs`, whose publication names it with refusal when
  // its rename fails. A write that failed ends the process: "<refusal> '<path>': <reason>".
  void Finish(QEL::cPendingSet& outputs, const char* refusal, std::string_view expectedEnd = "");

 private:
  QEL::cPendingFile mFile;
  std::ofstream mStream;
};

// The HTML report's style sheet, report.css in the folder of the HTML report file at
// htmlReportPath, written into `outputs` unless a file of that name is there already (a style
// sheet of the user's own, or the one an earlier run wrote): the page links it by that relative
// name. A style sheet that cannot be written ends the process with a one-line message naming it
// (exit code 1).
void AddReportStyleSheet(std::string_view htmlReportPath, QEL::cPendingSet& outputs);
