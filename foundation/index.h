#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "foundation/block_checksums.h"
#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/file_lock.h"
#include "foundation/index_metadata.h"
#include "foundation/lib_string.h"
#include "foundation/lockable.h"
#include "foundation/multifile.h"
#include "foundation/results.h"

namespace QEL::Index {

// Base of every disk-resident index: owns the multifile, a clone of the block-to-chunk hash and
// the metadata buffer, and creates, opens, saves and closes the files around a metadata object
// that the caller owns.
//
// Files: Create(name, "d0, d1, d2", "e0, e1, e2") makes the navigation file d0/name.e0 and the
// chunks d1/name.e1, d2/name.e2, ... (one per directory after the first; when the extensions run
// out the last one is used again). Chunk 0 holds the metadata record at offset 0; it is rewritten
// at every close of a writable index and never truncated, so a longer old record leaves its tail.
//
// Lifecycle: constructed (closed) -> Create (files written, metadata saved, multifile left open,
// not marked opened) -> Open (read-only or writable) -> Close (saves the metadata unless
// read-only) -> Open again or destroyed. The destructor does not save.
//
// Locks: the index's own lock (this cLockableObject) is taken exclusively by Open and Close and
// by each index kind's own open, close and insert; Create takes none. Lock order everywhere:
// index, block cache, block, the cache's transfer buffer, the multifile.
class cIndex : public cLockableObject {
 public:
  // hash: normally CloneBlockHashPrototype().
  explicit cIndex(std::unique_ptr<cBlockMultifileHash> hash);
  cIndex(const cIndex&) = delete;
  cIndex& operator=(const cIndex&) = delete;
  virtual ~cIndex();

  // Closes the index if open and writes a new multifile with the metadata record. On failure
  // prints "\nCreation of index multifile '<name>' failed!\n" and returns false. A name holding
  // ',' or a line break is refused (chunk lists are comma-separated).
  [[nodiscard]] virtual bool Create(const cString& name, const cString& directoryList,
                                    const cString& extensionList, cIndexMetadata* metadata);
  // OpenFile under the index's writer lock.
  [[nodiscard]] virtual bool Open(const cString& navigationPath, cIndexMetadata* metadata,
                                  bool readOnly);
  // CloseFile under the index's writer lock.
  virtual void Close();

  bool IsOpened() const { return mOpened; }
  bool IsReadOnly() const { return mReadOnly; }
  // The navigation-file path of the index.
  const cString& Name() const { return mName; }

  cMultifile& Multifile() { return mMultifile; }
  cIndexMetadata* Metadata() const { return mMetadata; }
  const cBlockMultifileHash& BlockHash() const { return *mBlockHash; }

  // The checksums of the blocks as the build wrote them: the block cache refuses every block it
  // reads that differs. Set before a read-only open; a writable open drops them (its blocks
  // change). Null: blocks are not compared.
  void SetBlockChecksums(std::shared_ptr<const cBlockChecksums> sums) {
    mBlockChecksums = std::move(sums);
  }
  const cBlockChecksums* BlockChecksums() const { return mBlockChecksums.get(); }
  // The lock a run holds on the index's files (index_builder::LockIndex), kept as long as the
  // index object.
  void HoldRunLock(std::shared_ptr<const cFileLock> lock) { mRunLock = std::move(lock); }

 protected:
  // The unlocked steps; index kinds call them under their own writer lock.
  //
  // Opens the multifile (readOnly: its files for reading only), reads the whole of chunk 0 into
  // the metadata and sets the block hash from the metadata and the chunk count. On any failure
  // (missing or foreign file, damaged record, no data chunk for existing blocks) prints
  // "\nOpening index multifile '<path>' failed!\n", leaves the index closed and returns false.
  [[nodiscard]] bool OpenFile(const cString& navigationPath, cIndexMetadata* metadata,
                              bool readOnly);
  // When opened: saves the metadata unless read-only, closes the multifile, marks it closed.
  // A metadata record that cannot be written ends the process with a one-line message: the
  // index would otherwise be silently lost.
  void CloseFile();
  // Writes the metadata record at offset 0 of chunk 0; false when the write failed.
  [[nodiscard]] bool SaveMetadata();

 private:
  cMultifile mMultifile;
  cIndexMetadata* mMetadata = nullptr;  // not owned; outlives the index
  cByteArray mMetadataBuffer;
  std::unique_ptr<cBlockMultifileHash> mBlockHash;
  bool mReadOnly = true;
  bool mOpened = false;
  cString mName;
  std::shared_ptr<const cBlockChecksums> mBlockChecksums;
  std::shared_ptr<const cFileLock> mRunLock;
};

// The query interface of every index kind. Every query call keeps its own state (heap, pivot
// distances, pooled distance), so any number of queries run on one index at once.
class cSimilarityIndex : public cIndex {
 public:
  using cIndex::cIndex;

  // All objects within radius of the query, ascending by distance. Returns the count the index
  // kind defines (distance computations of the query, or 0).
  virtual std::uint32_t RangeQuery(const cDescriptorObject* query, cResultList* result,
                                   double radius) {
    const bool flag = true;
    return RangeQuery(query, result, &flag, radius);
  }
  virtual std::uint32_t RangeQuery(const cDescriptorObject* query, cResultList* result,
                                   const bool* flag, double radius) = 0;
  // The k nearest objects, ascending by distance.
  virtual std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                 cResultList* result) {
    const bool flag = true;
    return kNNQuery(query, k, result, &flag);
  }
  virtual std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                 cResultList* result, const bool* flag) = 0;

 protected:
  // Set by no constructor and changed by nothing in the system; read by the insertion from a
  // source of the index kinds.
  bool mLowerBoundPruning = false;
  bool mCentroidMode = false;
  double mCentroidRadius = 0.0;
  std::int32_t mLowerBoundParameter = 0;
};

}  // namespace QEL::Index
