#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/block_checksums.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"

class cFastaSource;
class spectrometrySettings;

namespace index_builder {

// The build record of an index: a plain text file beside the index files,
// "<navigation file>.record" (e.g. "idx/demo.mPT.record"), holding what the stored index
// depends on: the protein database (the FASTA file's size, the number of residues and proteins
// and an XXH3-64 hash of the residues and the protein starts the stored peptides point into),
// the digestion settings and whatever else the index kind stores (its distance, pivots, node
// size...). A build removes the old record before it touches the index and writes the new one
// last, when the index is complete, through a temporary file renamed into place: an index
// without a record is one whose build did not finish.
//
// A search-only run (createOrSearch 0) makes the record its own settings and database would
// give and compares it with the stored one: any difference ends the run with one line naming
// the setting, or saying that the protein database changed.
//
// The record also vouches for the files the build wrote and for itself: the navigation file and
// every chunk with its size and, but for the data chunks, the XXH3-64 of its content; the
// checksums of the blocks (cBlockChecksums), kept in "<navigation file>.sums", with their
// number and the XXH3-64 of that file; and last the XXH3-64 of its own lines (all others,
// sorted by key, each "key: value\n"), so that a record edited by hand is damaged. A
// search-only run checks the files before it opens the index (CheckFiles) and hands the block
// checksums to the index, whose block cache compares every block it reads with its checksum.
//
// Record text, one "key: value" per line ('#' lines are comments), the keys in the order they
// were added:
//   index: pivot table
//   FASTA bytes: 2345             (the file's size; "-" when it cannot be read)
//   residues: 1796
//   proteins: 7
//   residue hash: 5f0c8e4d1a2b3c4d (XXH3-64 of the residues, then each protein start as u64 LE)
//   enzyme: 1
//   ...
//   navigation file: 98 0123456789abcdef   (bytes, XXH3-64)
//   chunk 0: 53 0123456789abcdef           (the metadata record: bytes, XXH3-64)
//   chunk 1: 225509376                     (a data chunk: bytes; its blocks have checksums)
//   block checksums: 3441 0123456789abcdef (blocks, XXH3-64 of the checksums file)
//   record hash: 0123456789abcdef
// Integers are written in decimal, floats with the fewest digits (6 to 9) that give the same
// float back, settings that do not apply as "-".
class cBuildRecord {
 public:
  // kind: what the record calls the index kind ("sequential file", "pivot table",
  // "precursor mass filter", "PM-tree").
  explicit cBuildRecord(std::string kind);

  // The protein database: the size of the file `fastaSrc` names and the source's residues and
  // protein starts.
  void AddDatabase(const spectrometrySettings& settings, const cFastaSource& source);
  // What decides which peptides the database gives, and their masses: enzyme, missed cleavages,
  // the peptide length and mass limits, the methionine rule, the fixed modifications in effect
  // (fixedModificationMass, which setup fills from `fixedPTMs`) and the residue mass table
  // (kResidueMassTableVersion).
  void AddDigestion(const spectrometrySettings& settings);
  // The primary mass-spectrometry distance of the given `distanceType`, as an index stores its
  // values: its type, weight and fractional-power modifier (`distanceModifier`) and the settings
  // the distance reads between two peptides (precursor tolerance only for the types with a
  // precursor term).
  void AddDistance(const spectrometrySettings& settings, int distanceType);

  void Add(const std::string& key, std::int32_t value);
  void Add(const std::string& key, float value);
  void Add(const std::string& key, const std::string& value);
  // A line for the reader that Check never compares: what a build drew (the pivot table's pivot
  // seed), which a search-only run cannot know. Such a run adds the key with any value; a
  // stored record without it passes too.
  void AddNote(const std::string& key, const std::string& value);

  // When the build has closed the index: its files as they stand (sizes, hashes) and the
  // checksums of its blocks 0 .. BlockCount() - 1, found where blockHash (the index's own, set
  // at its open) puts them, which Write stores beside the record. A file that cannot be read
  // ends the process with a message.
  void AddFiles(const std::string& navigationPath, const QEL::Index::cIndexMetadata& metadata,
                const QEL::Index::cBlockMultifileHash& blockHash);
  // The block checksums AddFiles took.
  std::shared_ptr<const QEL::Index::cBlockChecksums> Checksums() const { return mChecksums; }

  // The file's text for the index at navigationPath, its own hash last.
  std::string Text(const std::string& navigationPath) const;

  // "<navigationPath>.record".
  static std::string PathOf(const std::string& navigationPath);
  // Before a build touches the index files: the old record goes, so that a build that does not
  // finish leaves none. A record that cannot be removed ends the process with a message.
  static void Remove(const std::string& navigationPath);
  // When the build has finished and the index is closed: writes the block checksums (after
  // AddFiles), then the record, each through a temporary file renamed into place. A failed write
  // ends the process with a message.
  void Write(const std::string& navigationPath) const;
  // Search-only runs, before the index is opened: ends the process with one line unless the
  // stored record equals this one ("... is incomplete: rebuild it with createOrSearch 1 or 2"
  // when the index exists without a record). When neither exists, ends the process saying
  // which file is missing ("Index '...' is missing its file '...'.", then "Unable to open the
  // index !"). A record whose own hash does not match its lines is damaged. Gives the stored
  // record's lines, key -> value, its own hash left out.
  using cLines = std::map<std::string, std::string>;
  cLines Check(const std::string& navigationPath) const;
  // Search-only runs, after Check and before the index is opened: whether the index's files are
  // those the record vouches for (stored: what Check gave). Otherwise prints one line, "Index
  // '...' is missing its file '...'." or "Index '...' is damaged: file '...' is not the one its
  // build wrote.", and returns false. Gives the block checksums.
  [[nodiscard]] static bool CheckFiles(const std::string& navigationPath, const cLines& stored,
                                       std::shared_ptr<const QEL::Index::cBlockChecksums>& sums);
  // "<navigationPath>.sums" (no longer than the record's name: every index name whose record
  // fits in its folder fits here too).
  static std::string ChecksumsPathOf(const std::string& navigationPath);

 private:
  enum class eGroup { kKind, kDatabase, kSetting, kNote, kFiles };
  struct cEntry {
    std::string mKey;
    std::string mValue;
    eGroup mGroup;
    // The value a stored record that lacks the key stands for (written before the key
    // existed); empty: such a record is damaged.
    std::string mUnwrittenAs;
  };
  void Append(const std::string& key, const std::string& value, eGroup group,
              const std::string& unwrittenAs = "");

  std::vector<cEntry> mEntries;
  std::shared_ptr<const QEL::Index::cBlockChecksums> mChecksums;
};

// Locks the index's files for this run, before anything reads or writes them: exclusively for a
// build (build true), shared for a search-only run, through the lock file
// "<navigationPath>.lock", which stays. The lock lasts as long as the index object. A lock that
// another run holds ends the process at once with one line naming the index; so does a lock
// file that cannot be made. Without the index directory nothing is locked (nothing there can be
// built or searched).
void LockIndex(QEL::Index::cIndex& index, const std::string& navigationPath, bool build);

}  // namespace index_builder
