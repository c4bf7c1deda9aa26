#include "massspec/fasta_source.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <fstream>
#include <limits>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "foundation/parallel.h"
#include "foundation/runtime.h"

#include "foundation/fatal.h"
#include "foundation/text_stream.h"
#include "massspec/settings.h"

std::vector<std::vector<cProtein>> proteinArrays;

namespace {

// The storage behind residueBuffer.
std::unique_ptr<char[]> gResidueStorage;

// Reads the next line without its line feed and without a carriage return before it, so CRLF
// and LF files read alike. Lines of any length come back whole.
bool ReadFastaLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) {
    return false;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return true;
}

// Steps over a UTF-8 byte-order mark at the stream's start (editors on some systems write one),
// which would otherwise hide the first header.
void SkipByteOrderMark(std::istream& in) {
  const std::istream::pos_type start = in.tellg();
  char mark[3] = {};
  if (in.read(mark, sizeof mark) && mark[0] == '\xEF' && mark[1] == '\xBB' && mark[2] == '\xBF') {
    return;
  }
  in.clear();
  in.seekg(start);
}

// How many proteins repeat the accession of one before them, and the first such accession.
std::pair<std::size_t, std::string> RepeatedAccessions(const std::vector<cProtein>& proteins) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(proteins.size());
  std::pair<std::size_t, std::string> repeated;
  for (const cProtein& protein : proteins) {
    if (!seen.insert(protein.GetName()).second && repeated.first++ == 0) {
      repeated.second = protein.GetName();
    }
  }
  return repeated;
}

char UpperCase(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

// [M+H]+ of residues[begin .. end] summed like PeptideMass, or NaN when a residue there is
// disallowed (its term is NaN), which no mass limit admits.
double DigestionMass(const double* terms, const char* residues, std::uint64_t begin,
                     std::uint64_t end) {
  double sum = 0.0;
  const unsigned char* r = reinterpret_cast<const unsigned char*>(residues) + begin;
  const std::uint64_t length = end - begin + 1;
  for (std::uint64_t i = 0; i < length; ++i) {
    sum += terms[r[i]];
  }
  return sum + kWaterMass + kHydrogenMass;
}

// The peptides an index stores point anywhere into the residues (the precursor filter orders
// them by mass): huge pages spare most of the page walks of reading their masses. Only a hint.
void AdviseHugePages(char* bytes, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes) + size) & ~(kHugePage - 1);
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

}  // namespace

void FreeProteinDatabase() {
  proteinArrays.clear();
  gResidueStorage.reset();
  residueBuffer = nullptr;
}

namespace {

inline bool CleavesAt(const char* residues, std::uint64_t p, std::uint64_t limit, int enzyme) {
  if (p + 1 >= limit) {
    return true;
  }
  const char r = residues[p];
  const char n = residues[p + 1];
  switch (enzyme) {
    case 0:  // trypsin
      return (r == 'K' || r == 'R') && n != 'P';
    case 1:
      return r == 'K' || r == 'R';
    case 2:
      return r == 'R' && n != 'P';
    case 3:  // the cut lies before D
      return n == 'D';
    case 4:
      return r == 'M';
    case 5:
      return r == 'E' && n != 'P' && n != 'E';
    case 6:
      return (r == 'D' || r == 'E') && n != 'D' && n != 'E';
    case 7:
      return r == 'K';
    case 8:
      return r == 'L' || r == 'F';
    case 9:
      return r == 'A' || r == 'E' || r == 'F' || r == 'L' || r == 'Q' || r == 'W' || r == 'Y';
    case 10:
      return r == 'A' || r == 'C' || r == 'F' || r == 'G' || r == 'M' || r == 'S' || r == 'W' ||
             r == 'Y';
    default:
      return false;
  }
}

}  // namespace

bool IsCleavageSite(const char* residues, std::uint64_t p, std::uint64_t limit, int enzyme) {
  return CleavesAt(residues, p, limit, enzyme);
}

void cFastaSource::Load(spectrometrySettings* settings, std::uint32_t progressStep) {
  std::ifstream in;
  if (!QEL::OpenInputFile(in, settings->fastaSrc.value)) {
    QEL::Fatal(QEL::Format("Could not open file '%s'", settings->fastaSrc.value.c_str()));
  }
  Load(settings, in, progressStep);
}

void cFastaSource::Load(spectrometrySettings* settings, std::istream& in,
                        std::uint32_t progressStep) {
  mProgressStep = progressStep;
  mProteins = nullptr;
  mRecordPeptides = false;
  settings->proteinsCount.value = 0;
  const std::string& path = settings->fastaSrc.value;
  if (!in.good()) {
    QEL::Fatal(QEL::Format("Could not open file '%s'", path.c_str()));
  }

  // First pass: proteins and residues. Lines before the first header belong to no protein and
  // are not counted.
  std::cout << "FASTA file: " << path << std::endl;
  std::cout << "Checking size: ";
  SkipByteOrderMark(in);
  std::string line;
  std::uint64_t residueTotal = 0;
  std::uint32_t headers = 0;
  while (ReadFastaLine(in, line)) {
    if (!line.empty() && line[0] == '>') {
      ++headers;
    } else if (headers != 0) {
      residueTotal += line.size();
    }
  }
  settings->proteinsCount.value = static_cast<std::int32_t>(headers);
  std::cout << residueTotal << std::endl;
  std::cout << "Proteins found: " << settings->proteinsCount.value << std::endl;
  if (headers == 0) {
    QEL::Fatal(QEL::Format("No protein in FASTA file '%s': no header line begins with '>'.",
                           path.c_str()));
  }

  std::cout << "Allocating memory: ";
  FreeProteinDatabase();
  const std::size_t copies = settings->gwt.value != 0 ? 2 : 1;
  proteinArrays.resize(copies);
  proteinArrays[0].resize(headers);
  gResidueStorage.reset(new (std::nothrow) char[residueTotal == 0 ? 1 : residueTotal]);
  if (!gResidueStorage) {
    QEL::Fatal(QEL::Format("Out of memory: %llu residues refused.",
                           static_cast<unsigned long long>(residueTotal)));
  }
  AdviseHugePages(gResidueStorage.get(), residueTotal);
  std::cout << "done." << std::endl;

  // Second pass: residues into the buffer, ranges and accessions into array 0.
  std::cout << "Loading: ";
  in.clear();
  in.seekg(0);
  SkipByteOrderMark(in);
  char* buffer = gResidueStorage.get();
  std::vector<cProtein>& proteins = proteinArrays[0];
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  while (ReadFastaLine(in, line)) {
    if (!line.empty() && line[0] == '>') {
      if (count != 0) {
        proteins[count - 1].SetEnd(total - 1);
      }
      if (count == headers) {  // the file grew between the passes
        ++count;
        break;
      }
      const std::size_t blank = line.find(' ');
      proteins[count].SetName(line.substr(1, blank == std::string::npos ? std::string::npos
                                                                       : blank - 1));
      proteins[count].SetStart(total);
      ++count;
    } else if (count != 0 && !line.empty()) {
      if (line.size() > residueTotal - total) {  // the file grew between the passes
        break;
      }
      for (char ch : line) {
        buffer[total++] = UpperCase(ch);
      }
    }
  }
  if (count != 0 && count <= headers) {
    proteins[count - 1].SetEnd(total - 1);
  }
  std::cout << "done." << std::endl;
  // Reports and peers tell proteins apart by accession.
  const auto [repeats, first] = RepeatedAccessions(proteins);
  if (repeats != 0) {
    std::cout << QEL::Format("warning - %zu protein%s of FASTA file '%s' repeat%s the accession "
                             "of one before, the first '%s': the reports cannot tell them apart.",
                             repeats, repeats == 1 ? "" : "s", path.c_str(),
                             repeats == 1 ? "s" : "", first.c_str())
              << std::endl;
  }
  std::cout << std::endl;

  residueBuffer = buffer;
  mResidues = buffer;
  mTotal = total;
  mProteinCount = count <= headers ? count : headers;
  auto starts = std::make_shared<std::vector<std::uint64_t>>(mProteinCount);
  for (std::uint32_t i = 0; i < mProteinCount; ++i) {
    (*starts)[i] = proteins[i].GetStart();
  }
  mProteinStarts = std::move(starts);
  for (std::size_t copy = 1; copy < proteinArrays.size(); ++copy) {
    proteinArrays[copy] = proteinArrays[0];
  }
  if (static_cast<std::uint32_t>(settings->proteinsCount.value) != count) {
    std::cout << "LP->proteinsCount.value != protSize" << std::endl;
  }
  Rewind(settings);  // before the first peptide
}

void cFastaSource::PrepareResidueTerms() {
  mLightestTerm = std::numeric_limits<double>::infinity();
  for (int byte = 0; byte < 256; ++byte) {
    const bool allowed = IsAllowedResidue(static_cast<unsigned char>(byte));
    mTerms[byte] = allowed ? static_cast<double>(ResidueTerm(static_cast<unsigned char>(byte)))
                           : std::numeric_limits<double>::quiet_NaN();
    if (allowed) {
      mLightestTerm = std::min(mLightestTerm, mTerms[byte]);
    }
  }
}

void cFastaSource::SetProteins(cProtein* proteins, bool recordPeptides) {
  mProteins = proteins;
  mRecordPeptides = recordPeptides;
  // As a pass enters them; a run that makes no pass (a search-only run) needs them all the same.
  for (std::uint32_t i = 0; proteins != nullptr && i < mProteinCount; ++i) {
    proteins[i].SetIndex(i);
  }
}

void cFastaSource::DigestProteins(const std::vector<std::uint32_t>& indexes,
                                  const spectrometrySettings& settings, cProtein* proteins) const {
  const std::vector<std::uint64_t>& starts = *mProteinStarts;
  QEL::ForEachIndex(indexes.size(), 64, [&](std::size_t k) {
    const std::uint32_t index = indexes[k];
    if (index >= mProteinCount ||
        (index + 1 < mProteinCount && starts[index + 1] == starts[index])) {
      return;
    }
    // A pass restarts at every protein start: this protein's range alone, entered with the
    // proteins that start where it starts, gives what the whole pass gives it.
    cFastaSource part = *this;
    part.mSettings = const_cast<spectrometrySettings*>(&settings);  // only read
    part.mProteins = proteins;
    part.mRecordPeptides = true;
    part.mEndOfSource = false;
    part.mInCountdown = false;
    part.mPendingMethionine = false;
    part.mNextId = 0;
    part.mSites.clear();
    part.mSiteTotal = 0;
    part.PassRange(starts[index], index + 1 < mProteinCount ? starts[index + 1] : mTotal);
  });
}

void cFastaSource::PassRange(std::uint64_t begin, std::uint64_t end) {
  const std::vector<std::uint64_t>& starts = *mProteinStarts;
  mProgressStep = 0;
  mPosition = begin;
  mEntered = static_cast<std::uint32_t>(std::lower_bound(starts.begin(), starts.end(), begin) -
                                        starts.begin());
  mTotal = end;
  QEL::Index::cDescriptorObject scratch;
  scratch.Resize(16);
  while (!mEndOfSource) {
    GetNext(&scratch);
  }
}

void cFastaSource::Rewind(spectrometrySettings* settings) {
  mSettings = settings;
  mEndOfSource = false;
  mEntered = 0;
  mNextId = 0;
  mPosition = 0;
  mInCountdown = false;
  // Dropped, so that a pass that follows a partial one numbers its peptides as the first did.
  mPendingMethionine = false;
  PrepareResidueTerms();
}

void cFastaSource::HandOutAll() {
  assert(mNextId == 0 && mPosition == 0 && !mInCountdown && !mPendingMethionine);
  if (mSettings == nullptr) {
    mEndOfSource = true;
    return;
  }
  // Ranges of about kRangeResidues residues, each starting at a protein (several proteins that
  // start at one offset go into one range, as the pass enters them together), a few per thread.
  constexpr std::uint64_t kRangeResidues = std::uint64_t{1} << 18;
  const auto threads = static_cast<std::uint64_t>(std::max(1, QEL::EffectiveThreadCount()));
  const std::uint64_t ranges = std::clamp<std::uint64_t>(mTotal / kRangeResidues, 1, 8 * threads);
  const std::vector<std::uint64_t>& starts = *mProteinStarts;
  std::vector<std::uint64_t> bounds(ranges + 1, mTotal);
  bounds[0] = 0;
  for (std::uint64_t r = 1; r < ranges; ++r) {
    const auto first = std::lower_bound(starts.begin(), starts.end(), r * (mTotal / ranges));
    bounds[r] = std::max(bounds[r - 1], first == starts.end() ? mTotal : *first);
  }
  const auto firstProtein = [&starts](std::uint64_t position) {
    return static_cast<std::uint32_t>(std::lower_bound(starts.begin(), starts.end(), position) -
                                      starts.begin());
  };
  std::vector<cFastaSource> parts(ranges);
  QEL::ForEachIndex(ranges, 2, [&](std::size_t r) {
    parts[r] = *this;
    parts[r].PassRange(bounds[r], bounds[r + 1]);  // progress printed below, in order
  });
  for (const cFastaSource& part : parts) {
    mNextId += part.mNextId;
  }
  // The pass enters every protein that starts before the end.
  const std::uint32_t entered = firstProtein(mTotal);
  for (std::uint64_t k = mProgressStep; mProgressStep != 0 && k <= entered; k += mProgressStep) {
    std::cout << "[" << k << " proteins]" << std::endl;
  }
  const cFastaSource& last = parts.back();
  mEntered = entered;
  mPosition = mTotal;
  mLimit = last.mLimit;
  mSites = last.mSites;
  mSiteTotal = last.mSiteTotal;
  mSiteKeep = last.mSiteKeep;
  mEndOfSource = true;
}

cFastaSource::cLimits cFastaSource::ReadLimits() const {
  cLimits limits;
  limits.enzyme = mSettings->enzyme.value;
  limits.missedCleavageSites = mSettings->missedCleavageSites.value;
  limits.minMass = static_cast<double>(mSettings->pepMinMass.value);
  limits.maxMass = static_cast<double>(mSettings->pepMaxMass.value);
  // Compared unsigned: a negative minimum admits nothing, a negative maximum limits nothing.
  limits.minLength = static_cast<std::uint32_t>(mSettings->minPeptideLength.value);
  limits.maxLength = static_cast<std::uint32_t>(mSettings->maxPeptideLength.value);
  limits.afterFirstMethionine = mSettings->afterFirstMethionineInProtein.value != 0;
  limits.longest = limits.maxLength;
  // Each residue adds at least the lightest term: longer peptides weigh more than maxMass. One
  // residue of slack covers the rounding of the sums; terms under 1 Da bound nothing useful.
  if (mLightestTerm >= 1.0) {
    const double residues = (limits.maxMass - kWaterMass - kHydrogenMass) / mLightestTerm + 1.0;
    if (!(residues >= 0.0)) {
      limits.longest = 0;
    } else if (residues < static_cast<double>(limits.longest)) {
      limits.longest = static_cast<std::uint64_t>(residues);
    }
  }
  return limits;
}

void cFastaSource::EnterProteins(const cLimits& limits) {
  while (mEntered < mProteinCount && (*mProteinStarts)[mEntered] == mPosition) {
    mSites.clear();
    mSiteTotal = 0;
    // A peptide of at most `longest` residues spans fewer than `longest` sites.
    const std::uint64_t missed =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0, limits.missedCleavageSites)),
                                limits.longest);
    mSiteKeep = static_cast<std::size_t>(missed) + 1;
    if (mProteins != nullptr) {
      mProteins[mEntered].SetIndex(mEntered);
    }
    ++mEntered;
    if (mProgressStep != 0 && mEntered % mProgressStep == 0) {
      std::cout << "[" << mEntered << " proteins]" << std::endl;
    }
  }
  mLimit = mEntered < mProteinCount ? (*mProteinStarts)[mEntered] : mTotal;
}

void cFastaSource::AddSite(std::uint64_t p) {
  if (mSites.size() < mSiteKeep) {
    mSites.push_back(p);
  } else {
    mSites[mSiteTotal % mSiteKeep] = p;
  }
  ++mSiteTotal;
}

std::uint64_t cFastaSource::StartFor(std::uint64_t missed) const {
  if (missed == mSiteTotal) {
    return (*mProteinStarts)[mEntered - 1];
  }
  return mSites[(mSiteTotal - missed - 1) % mSites.size()] + 1;
}

std::int64_t cFastaSource::MostMissedCandidate(std::int64_t missed, std::uint64_t p,
                                               const cLimits& limits) const {
  if (missed < 0) {
    return -1;
  }
  auto fits = [&](std::uint64_t m) { return p - StartFor(m) + 1 <= limits.longest; };
  std::uint64_t m = std::min(static_cast<std::uint64_t>(missed), mSiteTotal);
  if (m == mSiteTotal) {
    if (mEntered != 0 && fits(m)) {
      return static_cast<std::int64_t>(m);
    }
    if (m == 0) {
      return -1;
    }
    --m;
  }
  if (mSites.empty()) {
    return -1;
  }
  m = std::min<std::uint64_t>(m, mSites.size() - 1);  // older sites are not kept
  if (fits(m)) {
    return static_cast<std::int64_t>(m);
  }
  if (!fits(0)) {
    return -1;
  }
  std::uint64_t low = 0;   // fits
  std::uint64_t high = m;  // does not fit
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return static_cast<std::int64_t>(low);
}

bool cFastaSource::NextPeptide(const cLimits& limits, std::uint64_t& begin, std::uint64_t& end,
                               double& mass) {
  for (;; ++mPosition) {
    const std::uint64_t p = mPosition;
    std::int64_t b;
    if (mInCountdown) {
      b = mCountdown - 1;
      mInCountdown = false;
    } else {
      if (p >= mTotal) {
        return false;
      }
      if (mEntered < mProteinCount && (*mProteinStarts)[mEntered] == p) {
        EnterProteins(limits);
      }
      if (!IsAllowedResidue(static_cast<unsigned char>(mResidues[p])) ||
          !CleavesAt(mResidues, p, mLimit, limits.enzyme)) {
        continue;
      }
      b = limits.missedCleavageSites;
    }
    // From the most missed cleavages down, skipping at once the counts that have no site or
    // give too long a peptide: work per site follows the peptides it can give, whatever
    // missedCleavageSites says.
    for (b = MostMissedCandidate(b, p, limits); b >= 0;
         b = MostMissedCandidate(b - 1, p, limits)) {
      const std::uint64_t start = StartFor(static_cast<std::uint64_t>(b));
      if (start == p) {
        continue;  // a one-residue peptide is never produced
      }
      const std::uint64_t length = p - start + 1;
      if (length < limits.minLength) {
        break;  // fewer missed cleavages give shorter peptides still
      }
      mass = DigestionMass(mTerms, mResidues, start, p);
      if (!(mass >= limits.minMass && mass <= limits.maxMass)) {  // NaN: disallowed residue
        continue;
      }
      begin = start;
      end = p;
      mCountdown = static_cast<int>(b);
      mInCountdown = true;
      return true;
    }
    AddSite(p);
  }
}

void cFastaSource::HandOut(QEL::Index::cDescriptorObject* object, std::uint64_t begin,
                           std::uint64_t end, double mass) {
  WritePeptidePayload(*object, begin, end);
  if (mRecordPeptides && mProteins != nullptr && mEntered != 0) {
    mProteins[mEntered - 1].AddPeptide(cPeptide(begin, end, mass));
  }
  object->SetId(static_cast<std::int32_t>(mNextId++));
}

void cFastaSource::GetNext(QEL::Index::cDescriptorObject* object) {
  // Every call leaves id -1 and size 0 unless it hands out a peptide; the payload is only
  // shrunk at the end, so the 16-byte buffer is reused from call to call.
  object->SetId(-1);
  if (mSettings == nullptr) {  // never loaded: nothing to hand out
    object->Resize(0);
    mEndOfSource = true;
    return;
  }
  const cLimits limits = ReadLimits();
  if (mPendingMethionine) {
    mPendingMethionine = false;
    const std::uint64_t begin = mPendingBegin + 1;
    const std::uint64_t end = mPendingEnd;
    const std::uint32_t length = static_cast<std::uint32_t>(end - begin + 1);
    const double mass = PeptideMass(mResidues, begin, end);
    // A one-residue copy is not produced, as the digestion produces none.
    if (length >= 2 && mass >= limits.minMass && mass <= limits.maxMass &&
        length >= limits.minLength && length <= limits.maxLength) {
      HandOut(object, begin, end, mass);
      return;
    }
  }
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  double mass = 0.0;
  if (!NextPeptide(limits, begin, end, mass)) {
    object->Resize(0);
    mEndOfSource = true;
    return;
  }
  HandOut(object, begin, end, mass);
  if (limits.afterFirstMethionine && mEntered != 0 && begin == (*mProteinStarts)[mEntered - 1] &&
      mResidues[begin] == 'M') {
    mPendingMethionine = true;
    mPendingBegin = begin;
    mPendingEnd = end;
  }
}
