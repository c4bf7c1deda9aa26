#pragma once

// Helpers shared by the tests of the search program.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace app_test {

// A fresh directory under the system's temporary folder, removed with everything in it.
class cTempDir {
 public:
  cTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-app-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    mPath = pattern;
  }
  ~cTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  cTempDir(const cTempDir&) = delete;
  cTempDir& operator=(const cTempDir&) = delete;

  const std::filesystem::path& Path() const { return mPath; }
  std::string File(const std::string& name) const { return (mPath / name).string(); }

 private:
  std::filesystem::path mPath;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fatal messages go to standard output, death tests match standard error: run the statement
// with standard output sent to standard error.
template <typename Statement>
void WithStdoutOnStderr(Statement statement) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  statement();
}

}  // namespace app_test
