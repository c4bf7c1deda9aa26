/*
 * Creates, opens and closes the files of an index around a metadata object owned by the caller.
 * Create builds the paths from the two lists and writes the first metadata record; OpenFile reads
 * that record back and passes the chunk layout to the block hash; CloseFile writes it again for a
 * writable index. The mOpened flag links these steps, because CloseFile does nothing until
 * OpenFile has succeeded. SaveMetadata and OpenFile share one buffer.
 */
#include "foundation/index.h"

#include <cassert>
#include <cstdio>
#include <string>

#include "foundation/fatal.h"

namespace QEL::Index {
namespace {

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The next item of a comma-separated list, trimmed; false when the list is exhausted.
bool NextItem(const cString& list, long long& next, cString& item) {
  // The position doubles as the end marker: once it is -1, further calls keep returning false.
  if (next == -1) {
    return false;
  }
  next = cString::Tokenize(list, static_cast<std::size_t>(next), ',', item);
  if (next == -1) {
    return false;
  }
  item.Trim();
  return true;
}

std::string FilePath(const cString& directory, const cString& name, const cString& extension) {
  return directory.Str() + "/" + name.Str() + "." + extension.Str();
}

}  // namespace

cIndex::cIndex(std::unique_ptr<cBlockMultifileHash> hash) : mBlockHash(std::move(hash)) {
  assert(mBlockHash != nullptr);
}

cIndex::~cIndex() = default;

bool cIndex::Create(const cString& name, const cString& directoryList, const cString& extensionList,
                    cIndexMetadata* metadata) {
  assert(metadata != nullptr);
  // Has to come before mMetadata is replaced: closing a writable index saves through the old
  // pointer, and the new metadata would otherwise land in the old files.
  CloseFile();
  mMetadata = metadata;
  const auto fail = [&name]() {
    PrintLine(Format("\nCreation of index multifile '%s' failed!\n", name.Text()));
    return false;
  };
  if (name.View().find_first_of(",\n\r") != std::string_view::npos) {
    PrintLine(Format("\nIndex name '%s' cannot hold ',' or a line break.", name.Text()));
    return fail();
  }

  long long nextDirectory = 0;
  long long nextExtension = 0;
  cString directory;
  cString extension;
  cString item;
  if (!NextItem(directoryList, nextDirectory, directory) || directory.Empty()) {
    return fail();
  }
  NextItem(extensionList, nextExtension, extension);
  const std::string navigationPath = FilePath(directory, name, extension);
  mName = navigationPath.c_str();

  // For name n, directories "a, b, c" and extensions "x, y", the navigation file is a/n.x and this
  // list becomes "b/n.y, c/n.y".
  std::string chunkList;
  while (NextItem(directoryList, nextDirectory, directory)) {
    if (directory.Empty()) {
      return fail();
    }
    if (NextItem(extensionList, nextExtension, item)) {
      extension = item;
    }
    if (!chunkList.empty()) {
      chunkList += ", ";
    }
    chunkList += FilePath(directory, name, extension);
  }

  if (!mMultifile.Create(cString(navigationPath), cString(chunkList)) || !SaveMetadata()) {
    return fail();
  }
  return true;
}

bool cIndex::Open(const cString& navigationPath, cIndexMetadata* metadata, bool readOnly) {
  cScopedLock lock(Mutex(), /*write=*/true);
  return OpenFile(navigationPath, metadata, readOnly);
}

void cIndex::Close() {
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseFile();
}

bool cIndex::OpenFile(const cString& navigationPath, cIndexMetadata* metadata, bool readOnly) {
  assert(metadata != nullptr);
  CloseFile();
  const cString path(navigationPath);  // the argument may be this index's own name
  // Closes the multifile directly, since mOpened is still false here and CloseFile would return at
  // once.
  const auto fail = [this, &path]() {
    mMultifile.Close();
    PrintLine(Format("\nOpening index multifile '%s' failed!\n", path.Text()));
    return false;
  };
  if (!mMultifile.Open(path, readOnly)) {
    return fail();
  }
  mName = path;
  mReadOnly = readOnly;
  mMetadata = metadata;
  if (!readOnly) {
    mBlockChecksums.reset();
  }

  const std::uint32_t chunks = mMultifile.GetChunkCount();
  // Having no chunks is turned into a negative size, so the test below also covers that case and
  // rules it out before the cast to an unsigned size.
  const std::int64_t size = chunks > 0 ? mMultifile.GetChunkSize(0) : -1;
  if (size < 0 || !mMultifile.ReadAt(0, 0, mMetadataBuffer, static_cast<std::size_t>(size)) ||
      !metadata->Deserialize(mMetadataBuffer)) {
    return fail();
  }
  // Blocks need a data chunk; without one the hash sends them to chunk 1, which must exist
  // (chunk 0 holds the metadata).
  if (metadata->BlockCount() > 0 && metadata->FirstDataChunk() >= chunks && chunks < 2) {
    return fail();
  }
  // A readable chunk 0 means chunks is at least 1, so the subtraction cannot wrap; with 3 chunks
  // the last one is 2.
  mBlockHash->SetLayout(metadata->FirstDataChunk(), chunks - 1, metadata->BlockSize());
  // Set only after every check has passed, so that a failed open can never lead CloseFile to write
  // a half-read record over the file.
  mOpened = true;
  return true;
}

void cIndex::CloseFile() {
  if (!mOpened) {
    return;
  }
  if (!mReadOnly && !SaveMetadata()) {
    Fatal(Format("Writing the metadata of index multifile '%s' failed!", mName.Text()));
  }
  mMultifile.Close();
  mOpened = false;
}

bool cIndex::SaveMetadata() {
  assert(mMetadata != nullptr);
  // The buffer may still hold the record that OpenFile read, so it is cleared before the new one
  // is serialized.
  mMetadataBuffer.Clear();
  mMetadata->Serialize(mMetadataBuffer);
  assert(mMetadataBuffer.Size() == mMetadata->GetPersistentSize());
  return mMultifile.WriteAt(0, 0, mMetadataBuffer);
}

}  // namespace QEL::Index
