#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/io_stream.h"
#include "foundation/lib_string.h"
#include "foundation/lockable.h"
#include "foundation/text_stream.h"

namespace QEL {

// The files of one index: a small navigation text file listing the paths of N binary chunk
// files. Chunk 0 holds the index's metadata record; the data chunks hold fixed-size blocks,
// placed by a cBlockMultifileHash.
//
// Navigation file (lines ended by '\n'):
//   "QEL multifile, navigation file v1.0"   exactly, nothing else on the line
//   ""                                       an empty line
//   <chunk path>                             one per line, chunk 0 first
// On reading, every line after the first is trimmed and skipped when empty. Chunk files have no
// header; they are created with mode 0600 and never truncated.
//
// Locks: structural operations (Create, Open, Close, AddChunk) take the multifile lock
// exclusively; transfers and queries take it shared, so transfers on any chunks run in parallel
// (pread/pwrite need no positioning). Lock order: an index's locks, then the multifile's.
class cMultifile : public cLockableObject {
 public:
  static constexpr std::string_view kNavigationHeader = "QEL multifile, navigation file v1.0";

  cMultifile() = default;
  cMultifile(const cMultifile&) = delete;
  cMultifile& operator=(const cMultifile&) = delete;
  ~cMultifile();

  // Writes a new navigation file (created or truncated) and creates or opens every chunk of the
  // comma-separated list (items trimmed), in order. False at the first failure.
  [[nodiscard]] bool Create(const cString& navigationPath, const cString& chunkList);
  // A navigation file without chunks; chunks follow with AddChunk.
  [[nodiscard]] bool CreateWithoutChunks(const cString& navigationPath);
  // Appends the path to the navigation file and creates or opens the chunk. Paths with ',' or a
  // line break are refused: the navigation format could not give them back.
  [[nodiscard]] bool AddChunk(const cString& path);

  // Opens the navigation file and every chunk it lists; readOnly opens them for reading only.
  // False when the navigation file is missing, empty or has another header, or a chunk cannot
  // be opened; the multifile is then closed.
  [[nodiscard]] bool Open(const cString& navigationPath, bool readOnly = false);
  void Close();

  // The chunk paths a navigation file lists, chunk 0 first; false when it cannot be read or has
  // another header.
  [[nodiscard]] static bool ChunkPaths(const cString& navigationPath,
                                       std::vector<std::string>& chunkPaths) {
    return ReadNavigation(navigationPath, chunkPaths);
  }

  // Deletes every chunk the navigation file lists, then the navigation file. False at the first
  // failure. The multifile must not be open on these files.
  [[nodiscard]] static bool Remove(const cString& navigationPath);

  std::uint32_t GetChunkCount() const;
  // Size in bytes of the chunk file, -1 when unknown.
  std::int64_t GetChunkSize(std::uint32_t chunk) const;
  // Path of the navigation file given to the last Create or Open.
  std::string NavigationPath() const;

  // Reads n bytes of the chunk at offset into the buffer, which then holds exactly those n bytes
  // with its cursor at 0. False (buffer emptied) when the chunk does not exist or fewer than n
  // bytes could be read; a buffer short of room grows only once the chunk is known to hold them.
  [[nodiscard]] bool ReadAt(std::uint32_t chunk, std::uint64_t offset, cByteArray& buffer,
                            std::size_t n);
  // Writes the first n bytes of the buffer (n = -1: all of them) at offset of the chunk. False
  // when the chunk does not exist or the write failed.
  [[nodiscard]] bool WriteAt(std::uint32_t chunk, std::uint64_t offset, const cByteArray& buffer,
                             std::int64_t n = -1);

 private:
  // Unlocked steps; the caller holds the lock exclusively.
  [[nodiscard]] bool CreateNavigation(const cString& navigationPath);
  [[nodiscard]] bool AppendChunk(const cString& path);
  void CloseAll();
  // The chunk paths a navigation file lists; false when it cannot be read or has no header.
  [[nodiscard]] static bool ReadNavigation(const cString& navigationPath,
                                           std::vector<std::string>& chunkPaths);

  std::vector<std::unique_ptr<cIOStream>> mChunks;  // index = chunk number
  cTextIOStream mNavigation;
  std::string mNavigationPath;
};

}  // namespace QEL

namespace QEL::Index {

// Turns a block id into the data chunk and byte offset where the block lives.
class cBlockMultifileHash {
 public:
  virtual ~cBlockMultifileHash() = default;
  virtual void GetLocation(std::uint32_t blockId, std::uint32_t& chunk,
                           std::uint64_t& offset) const = 0;
  // Blocks of blockSize bytes go to the chunks firstDataChunk .. lastChunk. Set by the index
  // when it opens, from its metadata and its chunk count.
  virtual void SetLayout(std::uint32_t firstDataChunk, std::uint32_t lastChunk,
                         std::uint32_t blockSize) = 0;
  virtual std::unique_ptr<cBlockMultifileHash> Clone() const = 0;
};

// Deals the blocks out over the data chunks in turn, so consecutive blocks land in different
// files: with n data chunks, block b is at offset (b / n) x blockSize of chunk
// firstDataChunk + b mod n (64-bit offsets). Without data chunks every block maps to chunk 1 at
// b x blockSize (a chunk the multifile then lacks: the transfer fails cleanly).
class cDefaultBlockMultifileHash final : public cBlockMultifileHash {
 public:
  cDefaultBlockMultifileHash() = default;
  cDefaultBlockMultifileHash(std::uint32_t firstDataChunk, std::uint32_t lastChunk,
                             std::uint32_t blockSize)
      : mFirstDataChunk(firstDataChunk), mLastChunk(lastChunk), mBlockSize(blockSize) {}

  void GetLocation(std::uint32_t blockId, std::uint32_t& chunk,
                   std::uint64_t& offset) const override;
  void SetLayout(std::uint32_t firstDataChunk, std::uint32_t lastChunk,
                 std::uint32_t blockSize) override;
  std::unique_ptr<cBlockMultifileHash> Clone() const override;

  std::uint32_t FirstDataChunk() const { return mFirstDataChunk; }
  std::uint32_t LastChunk() const { return mLastChunk; }
  std::uint32_t BlockSize() const { return mBlockSize; }

 private:
  std::uint32_t mFirstDataChunk = 0;
  std::uint32_t mLastChunk = 0;
  std::uint32_t mBlockSize = 0;
};

// A clone of the process-wide block-hash prototype (a cDefaultBlockMultifileHash with all
// fields 0), which every index constructor takes. Thread safe.
std::unique_ptr<cBlockMultifileHash> CloneBlockHashPrototype();

}  // namespace QEL::Index
