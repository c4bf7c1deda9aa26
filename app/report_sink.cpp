#include "app/report_sink.h"

#include <iomanip>
#include <iostream>

#include "app/file_names.h"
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

std::unique_ptr<std::ofstream> OpenReportFile(const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
  if (!file->is_open()) {
    QEL::Fatal(QEL::Format("Could not create the report file '%s'", path.c_str()));
  }
  return file;
}
