/*
 * Copies report text to standard output, a file or both, and produces report files that surface
 * only when the job publishes its outputs. The sink formats a value once, and its buffer hands the
 * resulting characters to both destinations. A report file is created under a temporary name,
 * written through its stream, then checked and passed to the pending set by Finish; the style
 * sheet takes the same path.
 */
#include "app/report_sink.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <system_error>

#include "app/file_names.h"
#include "app/html_report.h"
#include "foundation/fatal.h"

namespace {

void UseReportNumberFormat(std::ostream& stream) {
  stream << std::fixed << std::setprecision(3);
}

}  // namespace

cTeeStream::cTeeStream(bool console, std::ostream* file)
    : std::ostream(nullptr), mBuffer(console, file) {
  // The base class is built before mBuffer, so it starts with a null buffer, which sets badbit;
  // rdbuf attaches the real one and clears that state.
  rdbuf(&mBuffer);
  UseReportNumberFormat(*this);
  if (console) {
    UseReportNumberFormat(std::cout);
  }
  if (file != nullptr) {
    UseReportNumberFormat(*file);
  }
}

// A destination that fails (a closed console, a full disk) does not stop the other one: the
// sink itself never fails.
cTeeStream::cTeeBuffer::int_type cTeeStream::cTeeBuffer::overflow(int_type ch) {
  // The buffer sets up no put area, so single characters arrive here one by one; eof carries no
  // character to write.
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return traits_type::not_eof(ch);
  }
  const char c = traits_type::to_char_type(ch);
  if (mConsole) {
    std::cout.put(c);
  }
  if (mFile != nullptr) {
    mFile->put(c);
  }
  return ch;
}

std::streamsize cTeeStream::cTeeBuffer::xsputn(const char* text, std::streamsize count) {
  if (mConsole) {
    std::cout.write(text, count);
  }
  if (mFile != nullptr) {
    mFile->write(text, count);
  }
  return count;
}

int cTeeStream::cTeeBuffer::sync() {
  std::cout.flush();
  if (mFile != nullptr) {
    mFile->flush();
  }
  return 0;
}

std::string MakeReportFileName(std::string_view name, int overwrite, std::uint32_t stamp) {
  std::string result(name);
  if (overwrite == 0) {
    const std::size_t dot = ExtensionDot(name);
    result.insert(dot == std::string_view::npos ? result.size() : dot,
                  QEL::Format("_%u", static_cast<unsigned>(stamp)));
  }
  return result;
}

cReportFile::cReportFile(std::string path, const char* refusal) : mFile(std::move(path)) {
  if (!mFile.Create()) {
    QEL::Fatal(QEL::Format("%s '%s': %s", refusal, mFile.Path().c_str(), mFile.Error().c_str()));
  }
  mStream.open(mFile.TemporaryPath(), std::ios::out | std::ios::trunc);
  if (!mStream.is_open()) {
    QEL::Fatal(QEL::Format("%s '%s'", refusal, mFile.Path().c_str()));
  }
}

void cReportFile::Finish(QEL::cPendingSet& outputs, const char* refusal,
                         std::string_view expectedEnd) {
  // Closing flushes the last buffered text, and failures of earlier writes stay recorded in the
  // stream, so one test after the close covers both.
  mStream.close();
  if (mStream.fail()) {
    QEL::Fatal(QEL::Format("%s '%s': a write failed (the disk may be full)", refusal,
                           mFile.Path().c_str()));
  }
  if (!mFile.Finish(expectedEnd)) {
    QEL::Fatal(QEL::Format("%s '%s': %s", refusal, mFile.Path().c_str(), mFile.Error().c_str()));
  }
  outputs.Add(std::move(mFile), refusal);
}

void AddReportStyleSheet(std::string_view htmlReportPath, QEL::cPendingSet& outputs) {
  const std::string path =
      JoinPath(htmlReportPath.substr(0, LastComponentStart(htmlReportPath)), "report.css");
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link counts as present and is left
  // alone.
  const std::filesystem::file_type found = std::filesystem::symlink_status(path, error).type();
  // Something of that name is there; a status that cannot be read is left to the write to report.
  if (found != std::filesystem::file_type::not_found && found != std::filesystem::file_type::none) {
    return;
  }
  static constexpr const char* kRefusal = "Could not write the style sheet";
  cReportFile file(path, kRefusal);
  const std::string_view text = ReportStyleSheet();
  file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  // The last 64 characters serve as the expected end; the min keeps the offset from wrapping below
  // 0 for a shorter sheet.
  file.Finish(outputs, kRefusal, text.substr(text.size() - std::min<std::size_t>(text.size(), 64)));
}
