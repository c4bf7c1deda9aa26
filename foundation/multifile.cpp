/*
 * Presents a set of chunk files, listed in a small text file, as one store addressed by chunk
 * number and offset, and maps block ids to such addresses. Public methods take the object's lock
 * and leave the work to helpers that expect it to be held. Creating keeps the navigation file open
 * for more chunks, while opening only reads the list. Chunk numbers are positions in mChunks, so
 * the order of the listed paths matters. The block hash does no I/O; it only computes where a
 * block lies.
 */
#include "foundation/multifile.h"

#include <cassert>

namespace QEL {
namespace {

// A path the navigation format can store and give back unchanged: no ',' (chunk lists are
// comma-separated), no line break, no blanks that reading would trim away.
bool IsStorablePath(std::string_view path) {
  if (path.empty() || path.find_first_of(",\n\r") != std::string_view::npos) {
    return false;
  }
  // Trim is the same step ReadNavigation applies to each line, so a path it would alter is
  // refused. A path with an embedded NUL fails as well, since View() stops there.
  cString trimmed(path);
  trimmed.Trim();
  return trimmed.View() == path;
}

}  // namespace

cMultifile::~cMultifile() { Close(); }

bool cMultifile::Create(const cString& navigationPath, const cString& chunkList) {
  cScopedLock lock(Mutex(), /*write=*/true);
  // The helpers take no lock themselves: the spin mutex is not recursive, so locking again here
  // would hang.
  if (!CreateNavigation(navigationPath)) {
    return false;
  }
  cString item;
  for (long long next = cString::Tokenize(chunkList, 0, ',', item); next != -1;
       next = cString::Tokenize(chunkList, static_cast<std::size_t>(next), ',', item)) {
    item.Trim();
    // An empty item, as in "a,,b", is refused and ends the loop with false; the chunks added
    // before it stay in place.
    if (!AppendChunk(item)) {
      return false;
    }
  }
  return true;
}

bool cMultifile::CreateWithoutChunks(const cString& navigationPath) {
  cScopedLock lock(Mutex(), /*write=*/true);
  return CreateNavigation(navigationPath);
}

bool cMultifile::AddChunk(const cString& path) {
  cScopedLock lock(Mutex(), /*write=*/true);
  return AppendChunk(path);
}

bool cMultifile::CreateNavigation(const cString& navigationPath) {
  CloseAll();
  mNavigationPath = navigationPath.Str();
  return mNavigation.Open(navigationPath.Text(), /*write=*/true) &&
         mNavigation.WriteLine(kNavigationHeader) && mNavigation.WriteLine("") &&
         mNavigation.Flush();
}

bool cMultifile::AppendChunk(const cString& path) {
  // Only CreateNavigation opens mNavigation, so adding a chunk after Open returns false.
  if (!mNavigation.IsOpen() || !IsStorablePath(path.View())) {
    return false;
  }
  // The path is written and flushed before the chunk file is created, so a file created below is
  // already listed where Remove will look for it.
  if (!mNavigation.SeekToEnd() || !mNavigation.WriteLine(path.View()) || !mNavigation.Flush()) {
    return false;
  }
  auto stream = std::make_unique<cIOStream>();
  if (!stream->Open(path, /*create=*/true, /*buffered=*/true)) {
    return false;
  }
  mChunks.push_back(std::move(stream));
  return true;
}

bool cMultifile::ReadNavigation(const cString& navigationPath,
                                std::vector<std::string>& chunkPaths) {
  chunkPaths.clear();
  cTextIOStream navigation;
  if (!navigation.Open(navigationPath.Text(), /*write=*/false)) {
    return false;
  }
  cString line;
  // The header line must match exactly, without trimming. The blank line written after it is
  // skipped by the loop below.
  if (!navigation.ReadLine(line) || line.View() != kNavigationHeader) {
    return false;
  }
  while (navigation.ReadLine(line)) {
    line.Trim();
    if (!line.Empty()) {
      chunkPaths.push_back(line.Str());
    }
  }
  return true;
}

bool cMultifile::Open(const cString& navigationPath, bool readOnly) {
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseAll();
  mNavigationPath = navigationPath.Str();
  std::vector<std::string> chunkPaths;
  if (!ReadNavigation(navigationPath, chunkPaths)) {
    return false;
  }
  for (const std::string& path : chunkPaths) {
    auto stream = std::make_unique<cIOStream>();
    if (!stream->Open(cString(path), /*create=*/false, /*buffered=*/true, readOnly)) {
      // Drops the chunks opened so far, so a failed Open never leaves a partial set with usable
      // chunk numbers.
      CloseAll();
      return false;
    }
    mChunks.push_back(std::move(stream));
  }
  return true;
}

void cMultifile::Close() {
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseAll();
}

void cMultifile::CloseAll() {
  mNavigation.Close();
  // Destroying the streams closes their descriptors. mNavigationPath is kept.
  mChunks.clear();
}

bool cMultifile::Remove(const cString& navigationPath) {
  std::vector<std::string> chunkPaths;
  if (!ReadNavigation(navigationPath, chunkPaths)) {
    return false;
  }
  for (const std::string& path : chunkPaths) {
    if (!cIOStream::Remove(cString(path))) {
      return false;
    }
  }
  // The navigation file goes last, so a failure on a chunk leaves the list on disk. Chunks already
  // deleted are not restored.
  return cIOStream::Remove(navigationPath);
}

std::uint32_t cMultifile::GetChunkCount() const {
  cScopedLock lock(Mutex(), /*write=*/false);
  return static_cast<std::uint32_t>(mChunks.size());
}

std::int64_t cMultifile::GetChunkSize(std::uint32_t chunk) const {
  cScopedLock lock(Mutex(), /*write=*/false);
  // -1 stands both for a chunk number out of range and for a size that cannot be taken.
  return chunk < mChunks.size() ? mChunks[chunk]->GetSize() : -1;
}

std::string cMultifile::NavigationPath() const {
  cScopedLock lock(Mutex(), /*write=*/false);
  return mNavigationPath;
}

bool cMultifile::ReadAt(std::uint32_t chunk, std::uint64_t offset, cByteArray& buffer,
                        std::size_t n) {
  cScopedLock lock(Mutex(), /*write=*/false);
  // n may come from a damaged file (a block size field): a read past the chunk's end fails
  // anyway, so it must not first take n bytes of memory.
  if (chunk < mChunks.size() && n > buffer.Capacity()) {
    const std::int64_t size = mChunks[chunk]->GetSize();
    // Subtracting after the offset test avoids the wrap that offset + n could produce. With size
    // 10000, offset 8192 and n 4096, only 1808 bytes remain, so the read is refused.
    if (size < 0 || offset > static_cast<std::uint64_t>(size) ||
        n > static_cast<std::uint64_t>(size) - offset) {
      buffer.Clear();
      return false;
    }
  }
  buffer.Resize(n);
  buffer.ResetCursor();
  if (chunk >= mChunks.size() || !mChunks[chunk]->ReadAt(offset, buffer.Data(), n)) {
    buffer.Clear();  // never leave stale bytes to be mistaken for the block
    return false;
  }
  return true;
}

bool cMultifile::WriteAt(std::uint32_t chunk, std::uint64_t offset, const cByteArray& buffer,
                         std::int64_t n) {
  // A negative n means the whole buffer.
  const std::size_t count = n < 0 ? buffer.Size() : static_cast<std::size_t>(n);
  assert(count <= buffer.Size());
  // A shared lock is enough for writing because it protects the chunk list, not the file contents.
  // Overlapping writes are not ordered here, so callers must arrange that themselves.
  cScopedLock lock(Mutex(), /*write=*/false);
  // The size test is repeated because the assert disappears when NDEBUG is defined.
  return chunk < mChunks.size() && count <= buffer.Size() &&
         mChunks[chunk]->WriteAt(offset, buffer.Data(), count);
}

}  // namespace QEL

namespace QEL::Index {

void cDefaultBlockMultifileHash::GetLocation(std::uint32_t blockId, std::uint32_t& chunk,
                                             std::uint64_t& offset) const {
  // Both ends are inclusive: first 1 and last 3 give 3 data chunks. The comparison keeps the
  // unsigned subtraction from wrapping when there is no data chunk yet.
  const std::uint32_t dataChunks =
      mLastChunk >= mFirstDataChunk ? mLastChunk + 1 - mFirstDataChunk : 0;
  if (dataChunks == 0) {
    chunk = 1;
    offset = static_cast<std::uint64_t>(blockId) * mBlockSize;
    return;
  }
  // Blocks are dealt out in turn. With first chunk 1, 3 data chunks and 4096-byte blocks, block 7
  // goes to chunk 1 + 7 % 3 = 2 at offset 7 / 3 * 4096 = 8192. A different chunk count or block
  // size moves existing blocks, so reading needs the layout used for writing.
  chunk = mFirstDataChunk + blockId % dataChunks;
  // Widening before the multiplication matters: row 2000000 of 4096-byte blocks starts at
  // 8192000000, beyond 32 bits.
  offset = static_cast<std::uint64_t>(blockId / dataChunks) * mBlockSize;
}

void cDefaultBlockMultifileHash::SetLayout(std::uint32_t firstDataChunk, std::uint32_t lastChunk,
                                           std::uint32_t blockSize) {
  mFirstDataChunk = firstDataChunk;
  mLastChunk = lastChunk;
  mBlockSize = blockSize;
}

std::unique_ptr<cBlockMultifileHash> cDefaultBlockMultifileHash::Clone() const {
  return std::make_unique<cDefaultBlockMultifileHash>(*this);
}

std::unique_ptr<cBlockMultifileHash> CloneBlockHashPrototype() {
  // The prototype is constructed once, on the first call, and stays const. Each caller owns its
  // copy, so SetLayout on one does not affect another.
  static const cDefaultBlockMultifileHash prototype;
  return prototype.Clone();
}

}  // namespace QEL::Index
