#include "indexes/build_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "foundation/fatal.h"
#include "foundation/pending_file.h"
#include "massspec/fasta_source.h"
#include "massspec/residue_masses.h"
#include "massspec/settings.h"

using QEL::Fatal;
using QEL::Format;

namespace index_builder {
namespace {

constexpr const char* kKindKey = "index";
constexpr const char* kRebuild = "rebuild it with createOrSearch 1 or 2";
// A record is a few dozen short lines: anything longer is not one.
constexpr std::streamsize kLargestRecord = 1 << 16;

// The shortest of the texts of 6 to 9 significant digits that reads back as the same float.
std::string FloatText(float value) {
  for (int digits = 6; digits < 9; ++digits) {
    const std::string text = Format("%.*g", digits, static_cast<double>(value));
    if (std::strtof(text.c_str(), nullptr) == value) {
      return text;
    }
  }
  return Format("%.9g", static_cast<double>(value));
}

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
  const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                       &XXH3_freeState);
  if (state == nullptr) {
    Fatal("Out of memory: the protein database cannot be hashed.");
  }
  XXH3_64bits_reset(state.get());
  XXH3_64bits_update(state.get(), source.GetResidues(), source.GetResidueCount());
  for (const std::uint64_t start : source.GetProteinStarts()) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(start >> (8 * i));
    }
    XXH3_64bits_update(state.get(), bytes, sizeof bytes);
  }
  return Format("%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state.get())));
}

// The fixed modifications in effect, as "C+57.0214615 M+15.9949141" in letter order ("none").
std::string FixedModificationsText() {
  std::string text;
  for (int i = 0; i < kLetterTableSize; ++i) {
    if (fixedModificationMass[i] != 0.0f) {
      const float mass = fixedModificationMass[i];
      text += Format("%s%c%s%s", text.empty() ? "" : " ", static_cast<char>('A' + i),
                     mass > 0.0f ? "+" : "", FloatText(mass).c_str());
    }
  }
  return text.empty() ? "none" : text;
}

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
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0 ||
        !values.emplace(line.substr(0, colon), line.substr(colon + 2)).second) {
      Damaged(path);
    }
  }
  return values;
}

}  // namespace

cBuildRecord::cBuildRecord(std::string kind) { Append(kKindKey, kind, eGroup::kKind); }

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

void cBuildRecord::AddNote(const std::string& key, const std::string& value) {
  Append(key, value, eGroup::kNote);
}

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

std::string cBuildRecord::Text(const std::string& navigationPath) const {
  std::string text = Format(
      "# Build record of index '%s': what it was built from.\n"
      "# A search-only run (createOrSearch 0) uses the index only when every line below\n"
      "# matches its own settings and protein database.\n",
      navigationPath.c_str());
  for (const cEntry& entry : mEntries) {
    text += entry.mKey + ": " + entry.mValue + "\n";
  }
  return text;
}

std::string cBuildRecord::PathOf(const std::string& navigationPath) {
  return navigationPath + ".record";
}

void cBuildRecord::Remove(const std::string& navigationPath) {
  const std::string path = PathOf(navigationPath);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Fatal(Format("Removing build record '%s' failed: %s.", path.c_str(), std::strerror(errno)));
  }
}

void cBuildRecord::Write(const std::string& navigationPath) const {
  const std::string path = PathOf(navigationPath);
  const std::string text = Text(navigationPath);
  QEL::cPendingFile record(path);
  const auto failed = [&](const std::string& reason) {
    Fatal(Format("Writing build record '%s' failed: %s.", path.c_str(), reason.c_str()));
  };
  if (!record.Create()) {
    failed(record.Error());
  }
  const int fd = ::open(record.TemporaryPath().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    failed(std::strerror(errno));
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int reason = n < 0 ? errno : EIO;
      ::close(fd);
      failed(std::strerror(reason));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    failed(std::strerror(errno));
  }
  // On disk before it is renamed into place: a record never stands for an unwritten one.
  if (!record.Finish(text) || !record.Publish()) {
    failed(record.Error());
  }
}

void cBuildRecord::Check(const std::string& navigationPath) const {
  const std::string path = PathOf(navigationPath);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int reason = errno;
    if (reason != ENOENT) {
      Fatal(Format("Reading build record '%s' failed: %s.", path.c_str(), std::strerror(reason)));
    }
    if (::stat(navigationPath.c_str(), &status) != 0) {
      return;  // no index at all: the open reports it
    }
    Fatal(Format("Index '%s' is incomplete: %s.", navigationPath.c_str(), kRebuild));
  }
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) {
    Fatal(Format("Reading build record '%s' failed.", path.c_str()));
  }
  std::map<std::string, std::string> stored = ReadRecord(in, path);
  for (const cEntry& entry : mEntries) {
    if (entry.mGroup == eGroup::kNote) {
      stored.erase(entry.mKey);
      continue;
    }
    auto found = stored.find(entry.mKey);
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
        Fatal(Format("Index '%s' was built with %s %s, but this run sets %s: %s.",
                     navigationPath.c_str(), entry.mKey.c_str(), found->second.c_str(),
                     entry.mValue.c_str(), kRebuild));
      case eGroup::kNote:
        break;  // skipped above
    }
  }
  if (!stored.empty()) {
    Damaged(path);  // a line no build of this kind writes
  }
}

}  // namespace index_builder
