#pragma once

#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QEL {

// A file that appears under its name complete or not at all. It is written under a temporary
// name in the same folder (so the rename stays on one file system), checked, and only then
// renamed over its name; a run that fails on the way leaves the old file (or none) there.
//
// The temporary name is ".<name>.<pid>-<n>.partial": hidden, with no extension a reader of the
// final name's kind would list (OpenMS accepts it for idXML), and with the name part cut short
// where the whole would be longer than the folder takes, so that every name that fits has a
// temporary that fits. Every temporary is registered while it exists: the ways out of the
// process that run no destructor (Fatal, OutOfMemory, SIGINT and SIGTERM) remove it through
// RemovePendingFiles, and a later run removes those of a process killed outright
// (RemoveStalePendingFiles).
//
// Use: Create, let the writer fill TemporaryPath() (it may open the path itself, as OpenMS
// does), Finish, then Publish. A file not published is removed when the object goes, and by
// Finish or Publish when they fail. An object is not synchronised; the registry is.
class cPendingFile {
 public:
  cPendingFile() = default;
  explicit cPendingFile(std::string path) : mPath(std::move(path)) {}
  cPendingFile(cPendingFile&& other) noexcept;
  cPendingFile& operator=(cPendingFile&& other) noexcept;
  cPendingFile(const cPendingFile&) = delete;
  cPendingFile& operator=(const cPendingFile&) = delete;
  ~cPendingFile();

  // Creates the empty temporary file beside the final path, with the permissions a new file of
  // the process gets. False, with the reason in Error(), when the folder takes no new file.
  [[nodiscard]] bool Create();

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
  // Empty while there is no temporary file (none made, published or removed).
  const std::string& TemporaryPath() const;
  const std::string& Error() const { return mError; }

  // Removes the temporary file, if any is left.
  void Discard();

 private:
  friend class cPendingSet;

  bool Fail(std::string reason);
  // The rename of Publish, with the registry's lock held: 0, or the errno of the failure. The
  // entry moves to `published`, to be freed once the lock is released.
  int RenameLocked(std::list<std::string>& published);

  std::string mPath;  // the final name
  // The temporary's entry in the process's registry, while there is one.
  std::list<std::string>::iterator mTemporary;
  bool mRegistered = false;
  std::string mError;
};

// Finished files that appear together, at the end of the work that made them: Publish renames
// each over its name in the order they were added, all under one hold of the registry's lock,
// so that SIGINT and SIGTERM find either none or all of them renamed (a SIGKILL may still cut a
// set). A set that is not published leaves none of its files (each removes its temporary).
class cPendingSet {
 public:
  // file: finished. refusal: how the line of a failed publication starts ("Could not write
  // the report file").
  void Add(cPendingFile file, std::string refusal);
  // False, with Error() "<refusal> '<path>': <reason>" for the first file whose rename fails;
  // the files after it are removed.
  [[nodiscard]] bool Publish();
  const std::string& Error() const { return mError; }

 private:
  std::vector<std::pair<cPendingFile, std::string>> mFiles;
  std::string mError;
};

// Why a file could not be created or replaced at path, or "" when nothing stands in the way
// (its folder exists and takes new files; the path is no folder nor a file that cannot be
// written; the name, the path and the temporary name of a cPendingFile for it are not longer
// than the system takes). For a run to find, before hours of work, that its outputs would be
// lost. Creates nothing.
std::string WhyFileCannotBeWritten(const std::string& path);

// Why a written file of `size` bytes that lacks its end (or is too short) is not whole: a
// writer that does not check its writes stops short when the disk fills or the file size is
// limited.
std::string IncompleteFileReason(long long size);

// Removes every temporary file of this process that is still registered, for the ways out of
// the process that run no destructor. Afterwards no pending file of the process can be created
// or published any more (those calls wait for the end of the process). Allocates nothing.
void RemovePendingFiles();

// Removes the temporaries in the folder ("" is the working folder) that a cPendingFile of a
// process that is gone left there (killed before it could remove them): only names of its
// pattern, only those whose process id names no running process. Returns how many it removed.
int RemoveStalePendingFiles(const std::string& folder);

}  // namespace QEL
