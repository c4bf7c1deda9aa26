/*
 * Ties an index on disk to the settings, protein database and files it was built from, so that a
 * search can refuse an index that does not fit. The Add methods collect key and value entries;
 * AddFiles reads the index's files back, so they must be complete by then, and Write stores the
 * block checksums followed by the record. Check compares the entries of the current run with the
 * stored record and ends the run on a mismatch; the lines it returns go to CheckFiles, which
 * compares them with the files. LockIndex keeps builds and searches of one index apart.
 */
#include "indexes/build_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/fatal.h"
#include "foundation/file_lock.h"
#include "foundation/hash.h"
#include "foundation/multifile.h"
#include "foundation/pending_file.h"
#include "indexes/index_builder.h"
#include "massspec/fasta_source.h"
#include "massspec/residue_masses.h"
#include "massspec/settings.h"

using QEL::Fatal;
using QEL::Format;
using QEL::HashText;
using QEL::Index::cBlockChecksums;

namespace index_builder {
namespace {

// These keys are part of the stored format: a record written under another spelling is refused as
// damaged.
constexpr const char* kKindKey = "index";
constexpr const char* kRecordHashKey = "record hash";
constexpr const char* kNavigationKey = "navigation file";
constexpr const char* kChecksumsKey = "block checksums";
// The trailing space belongs to the key: AddFiles appends the chunk number, as in "chunk 0", and
// CheckFiles counts the keys with this prefix.
constexpr const char* kChunkKey = "chunk ";
constexpr const char* kRebuild = "rebuild it with createOrSearch 1 or 2";
// A record is a few dozen short lines: anything longer is not one.
constexpr std::streamsize kLargestRecord = 1 << 16;

// The shortest of the texts of 6 to 9 significant digits that reads back as the same float.
std::string FloatText(float value) {
  // Check compares texts, not numbers, so the same float must give the same text in each run. 0.1f
  // stops at 6 digits as "0.1"; 9 digits, the fallback, are enough to restore any finite float.
  for (int digits = 6; digits < 9; ++digits) {
    const std::string text = Format("%.*g", digits, static_cast<double>(value));
    if (std::strtof(text.c_str(), nullptr) == value) {
      return text;
    }
  }
  return Format("%.9g", static_cast<double>(value));
}

// "-" stands for a path that is empty or cannot be examined. AddDatabase records it as it is,
// while FileText takes it as a failure.
std::string FileSizeText(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) {
    return "-";
  }
  return Format("%lld", static_cast<long long>(status.st_size));
}

// XXH3-64 of the residues followed by every protein start as 8 little-endian bytes: the
// peptide references an index stores are offsets into exactly this.
std::string DatabaseHash(const cFastaSource& source) {
  QEL::cXxh3 hash;
  hash.Update(source.GetResidues(), source.GetResidueCount());
  // Hashing the starts as well tells apart two databases with the same residues but other protein
  // boundaries.
  for (const std::uint64_t start : source.GetProteinStarts()) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
      // Shifting fixes the byte order whatever the machine's own: a start of 300 gives 44, 1 and
      // six zeros.
      bytes[i] = static_cast<unsigned char>(start >> (8 * i));
    }
    hash.Update(bytes, sizeof bytes);
  }
  return HashText(hash.Digest());
}

// The fixed modifications in effect, as "C+57.0214615 M+15.9949141" in letter order ("none").
std::string FixedModificationsText() {
  std::string text;
  for (int i = 0; i < kLetterTableSize; ++i) {
    if (fixedModificationMass[i] != 0.0f) {
      const float mass = fixedModificationMass[i];
      // A negative mass brings its own sign from FloatText, so only a positive one needs the "+".
      text += Format("%s%c%s%s", text.empty() ? "" : " ", static_cast<char>('A' + i),
                     mass > 0.0f ? "+" : "", FloatText(mass).c_str());
    }
  }
  return text.empty() ? "none" : text;
}

// For the other distance types AddDistance records "-" in place of the two precursor settings, so
// a change to those settings does not refuse the index.
bool HasPrecursorTerm(int distanceType) {
  return distanceType == 2 || distanceType == 3 || distanceType == 5;
}

[[noreturn]] void Damaged(const std::string& path) {
  Fatal(Format("Build record '%s' is damaged: rebuild the index with createOrSearch 1 or 2.",
               path.c_str()));
}

// The record's lines as key -> value; a line that is no "key: value", a repeated key or an
// oversized file make the record damaged.
std::map<std::string, std::string> ReadRecord(std::ifstream& in, const std::string& path) {
  std::string text(static_cast<std::size_t>(kLargestRecord) + 1, '\0');
  // One byte more than allowed is requested to detect an oversized file: 65536 bytes pass, 65537
  // do not. A shorter file sets the stream's fail bit, which is normal here, so only bad() counts
  // as an error.
  in.read(text.data(), kLargestRecord + 1);
  if (in.bad() || in.gcount() > kLargestRecord) {
    Damaged(path);
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::map<std::string, std::string> values;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // The hash is taken over the parsed lines, so a record saved with "\r\n" line ends still
    // matches it.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Comment lines are dropped here and are therefore not covered by the record's hash.
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The first ": " splits the line, so a value may contain one but a key may not: "a: b: c"
    // gives key "a" and value "b: c".
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0 ||
        !values.emplace(line.substr(0, colon), line.substr(colon + 2)).second) {
      Damaged(path);
    }
  }
  return values;
}

// The text the record's own hash covers: every line but the hash, sorted by key.
std::string CanonicalText(const std::map<std::string, std::string>& values) {
  std::string text;
  // The map's key order makes the hash independent of the order of the lines in the file, where
  // Text writes them as they were added.
  for (const auto& [key, value] : values) {
    if (key != kRecordHashKey) {
      text += key + ": " + value + "\n";
    }
  }
  return text;
}

// Check lets these lines pass without an entry of its own to compare, because CheckFiles holds
// them against the files later.
bool IsFileKey(const std::string& key) {
  return key == kNavigationKey || key == kChecksumsKey || key.rfind(kChunkKey, 0) == 0;
}

// The stored record's lines.
std::map<std::string, std::string> ReadStoredRecord(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) {
    Fatal(Format("Reading build record '%s' failed.", path.c_str()));
  }
  return ReadRecord(in, path);
}

// Removes the record's own hash from its lines; damaged when it does not match them.
void CheckOwnHash(std::map<std::string, std::string>& stored, const std::string& path) {
  const auto hash = stored.find(kRecordHashKey);
  // Taken while the hash line is still in the map; CanonicalText leaves that line out by itself.
  const std::string canonical = CanonicalText(stored);
  if (hash == stored.end() ||
      hash->second != HashText(QEL::Xxh3(canonical.data(), canonical.size()))) {
    Damaged(path);
  }
  stored.erase(hash);
}

// Writes the text to path through a temporary file (a cPendingFile, removed however the run
// ends) renamed into place once it is on disk and whole; `what` names the file in the messages.
void WriteAtomically(const std::string& path, const std::string& text, const char* what) {
  QEL::cPendingFile file(path);
  // Fatal ends the run, so the code after a call to this runs only when the step succeeded.
  const auto failed = [&](const std::string& reason) {
    Fatal(Format("Writing %s '%s' failed: %s.", what, path.c_str(), reason.c_str()));
  };
  if (!file.Create()) {
    failed(file.Error());
  }
  const int fd = ::open(file.TemporaryPath().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    failed(std::strerror(errno));
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes makes no progress and would repeat forever, so it is reported as an I/O
    // error.
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      const int reason = n < 0 ? errno : EIO;
      ::close(fd);
      failed(std::strerror(reason));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) {
    failed(std::strerror(errno));
  }
  // On disk before it is renamed into place: a record never stands for an unwritten file.
  if (!file.Finish(text, static_cast<long long>(text.size())) || !file.Publish()) {
    failed(file.Error());
  }
}

// "<size> <hash>" of a whole file, or "<size>" alone; false when it cannot be read.
bool FileText(const std::string& path, bool withHash, std::string& text) {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  if (withHash) {
    if (!QEL::HashFile(path, size, hash)) {
      return false;
    }
    text = Format("%llu %s", static_cast<unsigned long long>(size), HashText(hash).c_str());
    return true;
  }
  text = FileSizeText(path);
  return text != "-";
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The refusals of CheckFiles: one line each, false.
bool MissingFile(const std::string& navigationPath, const std::string& file) {
  Print(Format("Index '%s' is missing its file '%s'.\n", navigationPath.c_str(), file.c_str()));
  return false;
}
bool DamagedFile(const std::string& navigationPath, const std::string& file) {
  Print(Format("Index '%s' is damaged: file '%s' is not the one its build wrote.\n",
               navigationPath.c_str(), file.c_str()));
  return false;
}

}  // namespace

// The kind is the first entry, so Check names a wrong kind of index before it looks at any
// setting.
cBuildRecord::cBuildRecord(std::string kind) { Append(kKindKey, kind, eGroup::kKind); }

// Add each key once: Text would write a repeated key twice, and ReadRecord refuses such a record.
// A key must not contain ": " or begin with '#', and neither text may hold a line break, or the
// line would not read back as it was written.
void cBuildRecord::Append(const std::string& key, const std::string& value, eGroup group,
                          const std::string& unwrittenAs) {
  mEntries.push_back({key, value, group, unwrittenAs});
}

void cBuildRecord::Add(const std::string& key, std::int32_t value) {
  Append(key, Format("%d", value), eGroup::kSetting);
}

void cBuildRecord::Add(const std::string& key, float value) {
  Append(key, FloatText(value), eGroup::kSetting);
}

void cBuildRecord::Add(const std::string& key, const std::string& value) {
  Append(key, value, eGroup::kSetting);
}

// A note is written and covered by the record's hash, but Check drops it without comparing, so it
// may differ between the build and a search.
void cBuildRecord::AddNote(const std::string& key, const std::string& value) {
  Append(key, value, eGroup::kNote);
}

// The file size is compared along with the content, so an edit that leaves the residues alone but
// changes the length of the FASTA file still refuses the index.
void cBuildRecord::AddDatabase(const spectrometrySettings& settings, const cFastaSource& source) {
  Append("FASTA bytes", FileSizeText(settings.fastaSrc.value), eGroup::kDatabase);
  Append("residues", Format("%llu", static_cast<unsigned long long>(source.GetResidueCount())),
         eGroup::kDatabase);
  Append("proteins", Format("%zu", source.GetProteinStarts().size()), eGroup::kDatabase);
  Append("residue hash", DatabaseHash(source), eGroup::kDatabase);
}

void cBuildRecord::AddDigestion(const spectrometrySettings& settings) {
  Add("enzyme", settings.enzyme.value);
  Add("missedCleavageSites", settings.missedCleavageSites.value);
  Add("minPeptideLength", settings.minPeptideLength.value);
  Add("maxPeptideLength", settings.maxPeptideLength.value);
  Add("pepMinMass", settings.pepMinMass.value);
  Add("pepMaxMass", settings.pepMaxMass.value);
  Add("afterFirstMethionineInProtein", settings.afterFirstMethionineInProtein.value);
  Add("fixedPTMs", FixedModificationsText());
  // Records from before this line were built on table 1.
  Append("residue mass table", Format("%d", kResidueMassTableVersion), eGroup::kSetting, "1");
}

// Check compares in the order of these calls and stops at the first difference, so the order
// decides which setting the message names.
void cBuildRecord::AddDistance(const spectrometrySettings& settings, int distanceType) {
  Add("distanceType", distanceType);
  Add("distanceWeight", settings.distanceWeight.value);
  Add("distanceModifier", settings.distanceModifier.value);
  Add("ionTypes", settings.ionTypes.value);
  Add("massErrorTolerance", settings.massErrorTolerance.value);
  Add("minPeakMass", settings.minPeakMass.value);
  Add("maxPeakMass", settings.maxPeakMass.value);
  Add("powPrecision", settings.powPrecision.value);
  Add("indexOfRoot", settings.indexOfRoot.value);
  Add("enabledHPmatch", settings.enabledHPmatch.value);
  const bool precursor = HasPrecursorTerm(distanceType);
  Add("precursorUnits", precursor ? Format("%d", settings.precursorUnits.value) : "-");
  Add("precursorMassTolerance", precursor ? FloatText(settings.precursorMassTolerance.value) : "-");
}

void cBuildRecord::AddFiles(const std::string& navigationPath,
                            const QEL::Index::cIndexMetadata& metadata,
                            const QEL::Index::cBlockMultifileHash& blockHash) {
  const auto unreadable = [&](const std::string& file) {
    Fatal(Format("Reading index file '%s' failed.", file.c_str()));
  };
  std::string text;
  if (!FileText(navigationPath, /*withHash=*/true, text)) {
    unreadable(navigationPath);
  }
  Append(kNavigationKey, text, eGroup::kFiles);
  std::vector<std::string> chunks;
  if (!QEL::cMultifile::ChunkPaths(QEL::cString(navigationPath), chunks)) {
    unreadable(navigationPath);
  }
  // The data chunks are read block by block, each block against its checksum; the others
  // (metadata, the PM-tree's unused pivot chunk) are read whole at every open.
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // With a FirstDataChunk of 2, chunks 0 and 1 are recorded as size and hash, and those from 2
    // on as size alone.
    if (!FileText(chunks[k], /*withHash=*/k < metadata.FirstDataChunk(), text)) {
      unreadable(chunks[k]);
    }
    Append(Format("%s%zu", kChunkKey, k), text, eGroup::kFiles);
  }
  QEL::cMultifile multifile;
  auto sums = std::make_shared<cBlockChecksums>();
  if (!multifile.Open(QEL::cString(navigationPath), /*readOnly=*/true) ||
      !cBlockChecksums::Compute(multifile, blockHash, metadata.BlockCount(), metadata.BlockSize(),
                                *sums)) {
    unreadable(navigationPath);
  }
  const std::string bytes = sums->Bytes();
  Append(kChecksumsKey,
         Format("%zu %s", sums->Count(), HashText(QEL::Xxh3(bytes.data(), bytes.size())).c_str()),
         eGroup::kFiles);
  // The record holds only the count and the hash of the checksums; the checksums themselves are
  // kept for Write, which stores them in their own file.
  mChecksums = std::move(sums);
}

std::string cBuildRecord::Text(const std::string& navigationPath) const {
  std::string text = Format(
      "# Build record of index '%s': what it was built from.\n"
      "# A search-only run (createOrSearch 0) uses the index only when every line below\n"
      "# matches its own settings, protein database and the index's files.\n",
      navigationPath.c_str());
  std::map<std::string, std::string> values;
  for (const cEntry& entry : mEntries) {
    text += entry.mKey + ": " + entry.mValue + "\n";
    // Rebuilds the map ReadRecord will return for this text, so that writer and reader hash the
    // same canonical lines.
    values.emplace(entry.mKey, entry.mValue);
  }
  const std::string canonical = CanonicalText(values);
  return text + kRecordHashKey + ": " + HashText(QEL::Xxh3(canonical.data(), canonical.size())) +
         "\n";
}

std::string cBuildRecord::PathOf(const std::string& navigationPath) {
  return navigationPath + ".record";
}

std::string cBuildRecord::ChecksumsPathOf(const std::string& navigationPath) {
  return navigationPath + ".sums";
}

// A record that is already absent is no error. Check refuses an index without a record as
// incomplete, so removing it before a rebuild keeps an interrupted build from being taken for a
// finished one.
void cBuildRecord::Remove(const std::string& navigationPath) {
  const std::string path = PathOf(navigationPath);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Fatal(Format("Removing build record '%s' failed: %s.", path.c_str(), std::strerror(errno)));
  }
}

// The record goes last because its presence marks the index as complete: a run that stops between
// the two writes has stored checksums but no new record. Without a call to AddFiles there are no
// checksums to store.
void cBuildRecord::Write(const std::string& navigationPath) const {
  if (mChecksums != nullptr) {
    WriteAtomically(ChecksumsPathOf(navigationPath), mChecksums->Bytes(), "block checksums");
  }
  WriteAtomically(PathOf(navigationPath), Text(navigationPath), "build record");
}

// Returns the stored lines without the record's own hash, for CheckFiles. A mismatch in kind,
// database or setting ends the run with a message instead of returning.
cBuildRecord::cLines cBuildRecord::Check(const std::string& navigationPath) const {
  const std::string path = PathOf(navigationPath);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Kept because later calls may change errno.
    const int reason = errno;
    if (reason != ENOENT) {
      Fatal(Format("Reading build record '%s' failed: %s.", path.c_str(), std::strerror(reason)));
    }
    // With no record, the navigation file decides the message: absent too means there is no index,
    // present means its build did not finish.
    if (::stat(navigationPath.c_str(), &status) != 0) {
      (void)MissingFile(navigationPath, navigationPath);  // no index at all
      OpenFailed();
    }
    Fatal(Format("Index '%s' is incomplete: %s.", navigationPath.c_str(), kRebuild));
  }
  // The settings are compared first: a record of an older build, or one edited to other values,
  // is refused by the setting it names; one edited to this run's values by its own hash.
  std::map<std::string, std::string> stored = ReadStoredRecord(path);
  // The loop below uses up stored, erasing each line it has accounted for, so the untouched copy
  // is what gets hashed and returned.
  std::map<std::string, std::string> lines = stored;
  for (const cEntry& entry : mEntries) {
    // Erased unread, so that the search for unknown lines below does not trip over it.
    if (entry.mGroup == eGroup::kNote) {
      stored.erase(entry.mKey);
      continue;
    }
    auto found = stored.find(entry.mKey);
    // A line that older records lack is compared as if it held its default: a missing "residue
    // mass table" counts as "1". The default goes into stored but not into lines, so the hash of
    // the older record still matches.
    if (found == stored.end() && !entry.mUnwrittenAs.empty()) {
      found = stored.emplace(entry.mKey, entry.mUnwrittenAs).first;
    }
    if (found == stored.end()) {
      Damaged(path);
    }
    if (found->second == entry.mValue) {
      stored.erase(found);
      continue;
    }
    switch (entry.mGroup) {
      case eGroup::kKind:
        Fatal(Format("Index '%s' is a %s, not a %s: %s.", navigationPath.c_str(),
                     found->second.c_str(), entry.mValue.c_str(), kRebuild));
      case eGroup::kDatabase:
        Fatal(
            Format("Index '%s' does not serve this run: the protein database changed since it "
                   "was built; %s.",
                   navigationPath.c_str(), kRebuild));
      case eGroup::kSetting:
      case eGroup::kFiles:
        Fatal(Format("Index '%s' was built with %s %s, but this run sets %s: %s.",
                     navigationPath.c_str(), entry.mKey.c_str(), found->second.c_str(),
                     entry.mValue.c_str(), kRebuild));
      case eGroup::kNote:
        break;  // skipped above
    }
  }
  // What is left has no entry in this run. Only the file lines and the record hash may remain.
  for (const auto& [key, value] : stored) {
    if (!IsFileKey(key) && key != kRecordHashKey) {
      Damaged(path);  // a line no build of this kind writes
    }
  }
  // Comes last so that a changed setting is reported by its name; an altered file line or note,
  // which the loop did not compare, is caught here.
  CheckOwnHash(lines, path);
  return lines;
}

// Prints one line and returns false when a file is absent or differs, but ends the run when the
// record itself lacks a line or lists the wrong number of chunks. The caller's sums is set on
// success only.
bool cBuildRecord::CheckFiles(const std::string& navigationPath, const cLines& stored,
                              std::shared_ptr<const cBlockChecksums>& sums) {
  const auto value = [&](const std::string& key) {
    const auto found = stored.find(key);
    if (found == stored.end()) {
      Damaged(PathOf(navigationPath));  // every build writes it
    }
    return found->second;
  };
  // What the record says of a file, against the file.
  const auto matches = [&](const std::string& file, const std::string& recorded) {
    std::string text;
    // A space in the recorded text means size and hash, so the file is read in full; a bare number
    // such as "4096" compares the size alone.
    if (!FileText(file, recorded.find(' ') != std::string::npos, text)) {
      return Exists(file) ? DamagedFile(navigationPath, file) : MissingFile(navigationPath, file);
    }
    // DamagedFile returns false, so a difference both prints its line and becomes the result.
    return text == recorded || DamagedFile(navigationPath, file);
  };
  // Compared before ChunkPaths is given the same file, so the chunk list does not come from an
  // altered one.
  if (!matches(navigationPath, value(kNavigationKey))) {
    return false;
  }
  std::vector<std::string> chunks;
  if (!QEL::cMultifile::ChunkPaths(QEL::cString(navigationPath), chunks)) {
    return DamagedFile(navigationPath, navigationPath);
  }
  std::size_t recordedChunks = 0;
  for (const auto& entry : stored) {
    recordedChunks += entry.first.rfind(kChunkKey, 0) == 0 ? 1 : 0;
  }
  // The loop below visits just the chunks found, so a surplus line would go unnoticed: four
  // recorded chunks against three found is refused here.
  if (recordedChunks != chunks.size()) {
    Damaged(PathOf(navigationPath));
  }
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (!matches(chunks[k], value(Format("%s%zu", kChunkKey, k)))) {
      return false;
    }
  }
  const std::string checksumsPath = ChecksumsPathOf(navigationPath);
  std::ifstream in(checksumsPath, std::ios::in | std::ios::binary);
  if (!in) {
    return Exists(checksumsPath) ? DamagedFile(navigationPath, checksumsPath)
                                 : MissingFile(navigationPath, checksumsPath);
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = std::make_shared<cBlockChecksums>();
  // The hash covers the bytes as read, which must equal what Write stored. FromBytes has to
  // succeed first, since the count compared next comes from the loaded object.
  if (in.bad() || !cBlockChecksums::FromBytes(bytes, *loaded) ||
      Format("%zu %s", loaded->Count(), HashText(QEL::Xxh3(bytes.data(), bytes.size())).c_str()) !=
          value(kChecksumsKey)) {
    return DamagedFile(navigationPath, checksumsPath);
  }
  // Data chunks were compared by size alone, so their content is vouched for only by checking
  // blocks against these sums as they are read.
  sums = std::move(loaded);
  return true;
}

// The build flag is handed to the lock as its mode, and the messages follow from it: a build is
// refused while another run uses the index, a search while another run builds it.
void LockIndex(QEL::Index::cIndex& index, const std::string& navigationPath, bool build) {
  const std::string path = navigationPath + ".lock";
  QEL::cFileLock::eOutcome outcome = QEL::cFileLock::eOutcome::kFailed;
  int error = 0;
  std::shared_ptr<QEL::cFileLock> lock = QEL::cFileLock::Acquire(path, build, outcome, error);
  switch (outcome) {
    case QEL::cFileLock::eOutcome::kLocked:
      // The index takes over the lock, so it outlasts this function.
      index.HoldRunLock(std::move(lock));
      return;
    case QEL::cFileLock::eOutcome::kNoFolder:
      return;  // the build or the open says what is missing
    case QEL::cFileLock::eOutcome::kHeld:
      Fatal(build ? Format("Index '%s' is in use by another run: it cannot be built until that "
                           "run has finished.",
                           navigationPath.c_str())
                  : Format("Index '%s' is being built by another run: it cannot be searched "
                           "until that build has finished.",
                           navigationPath.c_str()));
    case QEL::cFileLock::eOutcome::kFailed:
      break;
  }
  // Reached for kFailed alone: the other outcomes have returned or ended the run.
  Fatal(Format("Locking index '%s' failed: its lock file '%s' cannot be used: %s.",
               navigationPath.c_str(), path.c_str(), std::strerror(error)));
}

}  // namespace index_builder
