#include "app/report_sink.h"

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

void WriteReportStyleSheet(std::string_view htmlReportPath) {
  const std::string path =
      JoinPath(htmlReportPath.substr(0, LastComponentStart(htmlReportPath)), "report.css");
  std::error_code error;
  const std::filesystem::file_type found = std::filesystem::symlink_status(path, error).type();
  // Something of that name is there; a status that cannot be read is left to the write to report.
  if (found != std::filesystem::file_type::not_found && found != std::filesystem::file_type::none) {
    return;
  }
  const std::string_view text = ReportStyleSheet();
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (file.fail()) {
    std::filesystem::remove(path, error);
    QEL::Fatal(QEL::Format("Could not write the style sheet '%s'", path.c_str()));
  }
}

std::unique_ptr<std::ofstream> OpenReportFile(const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
  if (!file->is_open()) {
    QEL::Fatal(QEL::Format("Could not create the report file '%s'", path.c_str()));
  }
  return file;
}
