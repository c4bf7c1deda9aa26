/*
 * Records which peptides matched a protein, derives the percentage of residues they cover, and
 * uses both to accept, list and display the protein. MapPeptideToProtein finds the protein for a
 * peptide, and RecordMappedMatch adds the match and tests acceptance. The match list is the shared
 * state: AddMatch keeps it ordered by number of spectra, while acceptance, the coverage mask and
 * the HTML output read it. Stored coverage changes only when recomputed or set, so a new match
 * alone leaves it stale.
 */
#include "massspec/protein.h"

#include <algorithm>

#include "massspec/settings.h"

// Linear scan by range. The returned index holds only until the next AddMatch, which may reorder
// the entries.
int cProtein::FindMatch(const cPeptide& peptide) const {
  for (std::size_t i = 0; i < mMatches.Count(); ++i) {
    if (mMatches[i].GetPeptide().IsSameRange(peptide)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void cProtein::AddMatch(const cPeptide& peptide, cQuerySpectrum* spectrum) {
  const int k = FindMatch(peptide);
  std::size_t changed = 0;
  if (k == -1) {
    cPeptideMatch match(peptide);
    match.SetCount(1);
    if (spectrum != nullptr) {
      match.GetSpectra().PushBack(spectrum);
    }
    mMatches.PushBack(std::move(match));
    changed = mMatches.Count() - 1;
  } else {
    mMatches[k].IncrementCount();
    if (spectrum != nullptr) {
      mMatches[k].GetSpectra().PushBack(spectrum);
    }
    changed = static_cast<std::size_t>(k);
  }
  // Counts repeats and matches without a spectrum too, so it can exceed both the number of entries
  // and the number of stored spectra.
  ++mMatchCount;
  // Stable, so entries with equal numbers of spectra keep the order they were first matched in.
  // The list was sorted before this match (only AddMatch adds entries and spectra), which
  // raised at most one entry's number of spectra, so that entry moves to where the stable sort
  // would put it: before the entries ahead of it with fewer spectra.
  const auto before = [](const cPeptideMatch& a, const cPeptideMatch& b) {
    return ComparePeptideMatchesBySpectra(a, b) < 0;
  };
  cPeptideMatch* const first = mMatches.begin();
  cPeptideMatch* const entry = first + changed;
  // With spectra numbers 3, 2, 2, 1, raising the third entry to 3 makes upper_bound stop at index
  // 1, the first entry with fewer. The rotation then gives 3, 3, 2, 1, with the raised entry
  // behind the older 3.
  std::rotate(std::upper_bound(first, entry, *entry, before), entry, entry + 1);
}

std::string cProtein::CoverageMask() const {
  const std::uint64_t length = mEnd - mStart + 1;  // 0 for an empty protein
  std::string mask(length, '\0');
  for (const cPeptideMatch& match : mMatches) {
    // Clamped to the protein, so a match outside it cannot write past the mask.
    const std::uint64_t begin = std::max(match.GetPeptide().GetBegin(), mStart);
    const std::uint64_t end = std::min(match.GetPeptide().GetEnd(), mEnd);
    // The length needs its own test: an empty protein starting at 0 has an end that wraps to the
    // largest 64-bit value, so begin > end would not catch it.
    if (length == 0 || begin > end) {
      continue;
    }
    // Mask positions count from the protein start: for protein 100 to 109 and match 98 to 102,
    // flags 0 to 2 are set, giving 30 percent. Overlapping matches set the same flags, so a
    // residue counts once.
    std::fill(mask.begin() + (begin - mStart), mask.begin() + (end - mStart + 1), '\1');
  }
  return mask;
}

void cProtein::ComputeCoverage() {
  const std::string mask = CoverageMask();
  if (mask.empty()) {
    mCoverage = 0.0f;
    return;
  }
  const auto covered = std::count(mask.begin(), mask.end(), '\1');
  mCoverage =
      static_cast<float>(covered) / static_cast<float>(mask.size()) * 100.0f;
}

bool cProtein::IsAccepted(int kind, std::uint32_t n, std::uint32_t a, float minCoverage) {
  // Refreshes the stored coverage even when the protein is then rejected. Coverage equal to the
  // minimum passes.
  ComputeCoverage();
  if (minCoverage > mCoverage) {
    return false;
  }
  const std::size_t entries = mMatches.Count();
  switch (kind) {
    case 0:
      return entries >= n;
    case 1:
      return mMatchCount >= n;
    case 2:
      // With n = 0 no entry has to qualify.
      return entries >= n &&
             (n == 0 || static_cast<std::uint32_t>(mMatches[n - 1].GetCount()) >= a);
    case 3: {
      // 64 bits wide, so adding 32-bit counts does not wrap before the comparison with n.
      std::uint64_t sum = 0;
      for (const cPeptideMatch& match : mMatches) {
        if (static_cast<std::uint32_t>(match.GetCount()) < a) {
          break;
        }
        sum += static_cast<std::uint32_t>(match.GetCount());
      }
      return sum >= n;
    }
    case 4:
      return true;
    default:
      return false;
  }
}

void cProtein::WriteCoverageHtml(std::string& html, std::uint32_t groupSize,
                                 std::uint32_t lineSize, bool highlight) const {
  const std::string mask = highlight ? CoverageMask() : std::string();
  const std::uint64_t length = mEnd - mStart + 1;
  // Testing highlight first keeps the empty mask from being indexed when highlighting is off.
  auto covered = [&](std::uint64_t r) { return highlight && mask[r] != '\0'; };
  for (std::uint64_t r = 0; r < length; ++r) {
    if (r != 0) {
      if (groupSize != 0 && r % groupSize == 0) {
        html += ' ';
      }
      if (lineSize != 0 && r % lineSize == 0) {
        html += "<br>";
      }
    }
    // Opened after any separator, so a blank or break before a run stays outside the span, while
    // one inside a run falls within it. The r == 0 test keeps r - 1 from wrapping.
    if (covered(r) && (r == 0 || !covered(r - 1))) {
      html += "<span class=\"hlight\">";
    }
    AppendHtmlEscaped(html, std::string_view(residueBuffer + mStart + r, 1));
    if (covered(r) && (r + 1 == length || !covered(r + 1))) {
      html += "</span>";
    }
  }
}

void cProtein::PrintSequence(std::ostream& out) const {
  out.write(residueBuffer + mStart, static_cast<std::streamsize>(mEnd - mStart + 1));
}

void AppendHtmlEscaped(std::string& html, std::string_view text) {
  // One pass over the input, so the ampersand of a written entity is not escaped again.
  for (const char ch : text) {
    switch (ch) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      default:
        html += ch;
    }
  }
}

bool RecordMappedMatch(const spectrometrySettings& job, cProtein& protein,
                       const cPeptide& peptide) {
  protein.AddMatch(peptide, nullptr);
  // The match is already recorded here, even for a collected protein; for that one the short
  // circuit skips recomputing coverage.
  if (protein.IsCollected() ||
      !protein.IsAccepted(job.xproteinScore.value, static_cast<std::uint32_t>(job.xlimit.value),
                          0, job.xcoverage.value)) {
    return false;
  }
  protein.SetCollected(true);
  return true;
}

void MapPeptideToProtein(const spectrometrySettings& job, cProtein* proteins,
                         const cPeptide& peptide, QEL::cArray<cProtein*>& collected) {
  const int count = job.proteinsCount.value;
  // Also keeps a negative count from becoming a huge unsigned one in the cast below.
  if (count <= 0) {
    return;
  }
  const int index = peptide.FindProtein(proteins, static_cast<std::uint32_t>(count));
  if (index >= 0 && RecordMappedMatch(job, proteins[index], peptide)) {
    // Stores a pointer into the caller's array, so that array must stay in place while the list is
    // used.
    collected.PushBack(&proteins[index]);
  }
}

int ComparePeptideMatchesBySpectra(const cPeptideMatch& a, const cPeptideMatch& b) {
  const std::size_t x = a.GetSpectra().Count();
  const std::size_t y = b.GetSpectra().Count();
  // Compared rather than subtracted, because the unsigned difference would wrap when x is smaller.
  if (x > y) {
    return -1;
  }
  return x < y ? 1 : 0;
}

// Reads the stored percentages, so ComputeCoverage or IsAccepted must have run on both proteins
// since their last match.
int CompareProteinsByCoverage(const cProtein* a, const cProtein* b) {
  if (a->GetCoverage() > b->GetCoverage()) {
    return -1;
  }
  return a->GetCoverage() < b->GetCoverage() ? 1 : 0;
}

int CompareProteinsByMatchedPeptides(const cProtein* a, const cProtein* b) {
  const std::size_t x = a->GetMatches().Count();
  const std::size_t y = b->GetMatches().Count();
  if (x > y) {
    return -1;
  }
  return x < y ? 1 : 0;
}
