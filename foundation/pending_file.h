#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace QEL {

// A file that appears under its name complete or not at all. It is written under a temporary
// name in the same folder (so the rename stays on one file system), checked, and only then
// renamed over its name; a run that fails on the way leaves the old file (or none) there.
//
// Use: Create, let the writer fill TemporaryPath() (it may open the path itself, as OpenMS
// does), Finish, then Publish. A file not published is removed when the object goes, and by
// Finish or Publish when they fail. Not synchronised.
class cPendingFile {
 public:
  cPendingFile() = default;
  explicit cPendingFile(std::string path) : mPath(std::move(path)) {}
  cPendingFile(cPendingFile&& other) noexcept;
  cPendingFile& operator=(cPendingFile&& other) noexcept;
  cPendingFile(const cPendingFile&) = delete;
  cPendingFile& operator=(const cPendingFile&) = delete;
  ~cPendingFile();

  // Creates an empty temporary file beside the final path, named ".<name>.<n>.partial<suffix>"
  // (a suffix keeps the extension a writer may insist on), with the permissions a new file of
  // the process gets. False, with the reason in Error(), when the folder takes no new file.
  [[nodiscard]] bool Create(std::string_view suffix);

  // Makes sure the written bytes are on disk and whole: the file is flushed to the device, it
  // ends with `expectedEnd` (the last thing its writer writes, which a writer stopped by a
  // failed write never gets to; empty: no check) and holds at least `minimumSize` bytes.
  // False, with the reason in Error() and the temporary file removed, otherwise.
  [[nodiscard]] bool Finish(std::string_view expectedEnd, long long minimumSize = 1);

  // Renames the finished file over the final path and flushes the folder, so the new name
  // survives a crash. False, with the reason in Error() and the temporary file removed, when
  // the rename fails.
  [[nodiscard]] bool Publish();

  const std::string& Path() const { return mPath; }
  const std::string& TemporaryPath() const { return mTemporary; }
  const std::string& Error() const { return mError; }

  // Removes the temporary file, if any is left.
  void Discard();

 private:
  bool Fail(std::string reason);

  std::string mPath;       // the final name
  std::string mTemporary;  // empty: no temporary file (none made, published or removed)
  std::string mError;
};

// Why a file could not be created or replaced at path, or "" when nothing stands in the way
// (its folder exists and takes new files, and the path is no folder nor a file that cannot be
// written). For a run to find, before hours of work, that its outputs would be lost. Creates
// nothing.
std::string WhyFileCannotBeWritten(const std::string& path);

}  // namespace QEL
