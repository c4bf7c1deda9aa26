// The protein, peptide and spectrum blocks of the HTML report.

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/html_page.h"
#include "app/html_report.h"
#include "foundation/fatal.h"
#include "massspec/spectrum.h"
#include "massspec/variant_scoring.h"

namespace {

// Gives the blocks for the known correct sequence class names of their own, such as dhp_val beside
// dhp.
const char* ValidationSuffix(bool set) { return set ? "_val" : ""; }

// The best distance of the peptide's admissible variants to the spectrum.
double BestDistance(cHTMLPage& page, cMassSpecDistance& distance, const char* residues,
                    const cQuerySpectrum& spectrum, const cPeptide& peptide) {
  // The peptide holds offsets and no letters, so residues must be the buffer those offsets refer
  // to: residueBuffer for a digested peptide, the spectrum's own text for a known one.
  return FindBestModifiedVariant(peptide, page.querySet, spectrum, distance, residues, page.job,
                                 page.combinations, nullptr, nullptr);
}

// The opening of an expander that shows or hides the element "<word><counter>".
cHTMLReport& AppendExpander(cHTMLReport& report, const char* word, int counter) {
  // The span stays open: the caller appends the visible text and the closing tag. The hidden
  // element needs exactly the same word and counter as its id, or the click finds nothing.
  return report.Append("<span class=\"expand\" onclick=\"showHide('")
      .Append(word)
      .AppendInt(counter)
      .Append("');\">");
}

// A labelled count as the expander of the hidden element that follows, left open:
// <div class="labelClass">label<span ...>count</span></div><div class="elementClass" id=...>.
void OpenCountedElement(cHTMLReport& report, const char* labelClass, const char* label,
                        const char* word, int counter, std::size_t count,
                        const char* elementClass) {
  // With the word matchpep and counter 4 the click calls showHide('matchpep4') and the hidden
  // element gets the id matchpep4. The caller writes the content of that element and has to close
  // it with one div end tag.
  report.Append("<div class=\"").Append(labelClass).Append("\">").Append(label);
  AppendExpander(report, word, counter)
      .AppendUnsigned(static_cast<unsigned>(count))
      .Append("</span></div>")
      .Append("<div class=\"")
      .Append(elementClass)
      .Append("\" id=\"")
      .Append(word)
      .AppendInt(counter)
      .Append("\" style=\"display:none\">");
}

// A block that wrote no ion table advances the counter itself, so that its ids stay its own.
void KeepIdsDistinct(cHTMLPage& page, int counterAtStart) {
  // Ion tables advance the counter as they are written. A protein without matches that starts at 7
  // uses seq7 and matchpep7 and writes no table, so the counter moves to 8 here; otherwise the
  // next protein would repeat both ids.
  if (page.counter == counterAtStart) {
    ++page.counter;
  }
}

}  // namespace

// --- Members of cHTMLReport ----------------------------------------------------------------------

void cHTMLReport::WriteSequenceCoverage(const cProtein& protein, int counter) {
  // The counter is passed in rather than read from the page, so the expander and the hidden
  // sequence agree on one id.
  Append("<div class=\"seqcovering\">Sequence coverage: ");
  AppendExpander(*this, "seq", counter)
      .AppendFloat(protein.GetCoverage())
      .Append("%</span>")
      .Append("</div>")
      .Append("<div id=\"seq")
      .AppendInt(counter)
      .Append("\" class=\"proteinseq\" style=\"display:none\">");
  protein.WriteCoverageHtml(Last(), 10, 100, /*highlight=*/true);
  Append("</div>");
}

// Writes the spectrum in MGF form as text inside the page. The title is free text and is escaped,
// so characters such as < cannot be taken for markup; the numbers need no escaping.
void cHTMLReport::WriteMGFBlock(const cQuerySpectrum& spectrum) {
  Append("BEGIN IONS\n")
      .Append("PEPMASS=")
      .AppendFloat(spectrum.GetPepMass())
      .Append("\n")
      .Append("CHARGE=")
      .AppendInt(spectrum.GetCharge())
      .Append("+\n")
      .Append("TITLE=")
      .AppendEscaped(spectrum.GetTitle())
      .Append("\n");
  // Measured peaks only: the copies shifted for a modification combination carry its index.
  for (const cPeak& peak : spectrum.GetPeaks()) {
    if (peak.GetLabel() == kMeasuredPeakLabel) {
      WritePeak(peak);
    }
  }
  Append("END IONS\n");
}

void cHTMLReport::WritePeak(const cPeak& peak) {
  AppendFloat(peak.GetMass()).Append(" ").AppendFloat(peak.GetIntensity()).Append("\n");
}

void cHTMLReport::WriteCandidatePeptide(const cPeptideHit& hit) {
  Append("<div class=\"candidate\">").AppendEscaped(hit.GetSequence()).Append("</div>");
}

void cHTMLReport::AppendDistanceAbbreviation(int distanceType) {
  static const char* const kAbbreviations[] = {
      "HP", "A", "HP'", "A'", "hyperScore", "hyperScoreWithPrecursor", "SPC",
  };
  // The table has one entry for each type from 0 to 6, in that order, so the range is checked
  // before it is used as an index. A new distance type needs an entry and a wider check.
  if (distanceType < 0 || distanceType > 6) {
    QEL::Fatal("No distance abbreviation selected.");
  }
  Append(kAbbreviations[distanceType]);
}

// --- Protein section -----------------------------------------------------------------------------

void WriteProteinBlock(cHTMLPage& page, cHTMLReport& report,
                       const QEL::cArray<cProtein*>& proteins) {
  for (std::size_t i = 0; i < proteins.Count(); ++i) {
    cProtein& protein = *proteins[i];
    // Kept as a copy because the peptide block moves page.counter on. Both the ids of this protein
    // and the check at the end of the loop need the value from the start.
    const int counter = page.counter;
    report.Append("<div class=\"proteinid\">")
        .AppendUnsigned(static_cast<unsigned>(i + 1))
        .Append(". protein: ")
        .AppendEscaped(protein.GetName())
        .Append("</div>")
        .Append("<div class=\"proteinsize\">Protein size: ")
        .AppendUnsigned(static_cast<unsigned>(protein.GetLength()))
        .Append("</div>")
        .Append("<div class=\"digestedpeptides\">Digested peptides: ")
        .AppendUnsigned(static_cast<unsigned>(protein.GetPeptides().Count()))
        .Append("</div>");
    // Coverage and matched peptides use the same counter; the words seq and matchpep in front of
    // it keep their ids apart.
    report.WriteSequenceCoverage(protein, counter);
    OpenCountedElement(report, "matchedpeptides", "Matched peptides: ", "matchpep", counter,
                       protein.GetMatches().Count(), "peptides");
    // Writes into the peptides element opened just above, which the next line closes.
    WritePeptideBlock(page, report, protein);
    report.Append("</div>");
    KeepIdsDistinct(page, counter);
  }
}

void WritePeptideBlock(cHTMLPage& page, cHTMLReport& report, cProtein& protein) {
  std::string residues;
  for (cPeptideMatch& match : protein.GetMatches()) {
    const cPeptide& peptide = match.GetPeptide();
    // The first match starts with the counter its protein started with. That causes no clash,
    // since matchedspectra7 and matchpep7 are different ids.
    const int counter = page.counter;
    // AppendSequence adds to the string, so the previous peptide has to be removed first. The
    // string lives outside the loop to reuse its memory.
    residues.clear();
    peptide.AppendSequence(residues);
    report.Append("<div class=\"peptideseq\">")
        .AppendEscaped(residues)
        .Append("</div>")
        // Offsets from the protein's first residue, End inclusive.
        .Append("<div class=\"location\">Start: ")
        .AppendUnsigned64(peptide.GetBegin() - protein.GetStart())
        .Append("; End: ")
        .AppendUnsigned64(peptide.GetEnd() - protein.GetStart())
        .Append("</div>")
        .Append("<div>Precursor: ")
        .AppendPrecise(peptide.GetMass())
        .Append("</div>");
    OpenCountedElement(report, "matchedspectra", "Matched spectra: ", "matchedspectra", counter,
                       match.GetSpectra().Count(), "spectra");
    WriteMatchedSpectra(page, report, match);
    report.Append("</div>");
    KeepIdsDistinct(page, counter);
  }
}

// Scores all spectra of the match first, sorts them by that score and only then writes them, each
// followed by its details for this peptide.
void WriteMatchedSpectra(cHTMLPage& page, cHTMLReport& report, cPeptideMatch& match) {
  const cPeptide& peptide = match.GetPeptide();
  QEL::cArray<cQuerySpectrum*>& spectra = match.GetSpectra();
  for (cQuerySpectrum* spectrum : spectra) {
    // The score is stored in the spectrum and belongs to this peptide. Scoring the same spectrum
    // for another peptide replaces it, so sorting must follow directly, before any other match is
    // handled.
    spectrum->SetReportScore(
        static_cast<float>(BestDistance(page, page.primary, residueBuffer, *spectrum, peptide)));
  }
  // Sorts the match's own array of pointers, since spectra is a reference to it; the spectra
  // themselves do not move. The stable sort keeps spectra with equal scores in their earlier
  // order, which keeps the report repeatable.
  std::stable_sort(spectra.begin(), spectra.end(), CompareQuerySpectraByScore);
  for (cQuerySpectrum* spectrum : spectra) {
    WriteSpectrumBlock(page, report, *spectrum);
    WriteCandidateDetails(page, report, *spectrum, peptide);
  }
}

// --- Spectra details section ---------------------------------------------------------------------

void WriteSpectraDetails(cHTMLPage& page, cHTMLReport& report) {
  report.Append("<div class=\"single\">")
      .Append("<div class=\"sumhead\">Spectra Interpretation Details:</div>");
  // Compared as unsigned: a negative reportPeptides sets no limit.
  const auto limit = static_cast<std::uint32_t>(page.job.reportPeptides.value);
  // As unsigned, a reportPeptides of -1 becomes 4294967295, so the minimum below picks the number
  // of hits. With a limit of 5 and 3 hits, 3 are written; with a limit of 0, none.
  const auto slots = static_cast<std::uint32_t>(page.querySet.Count());
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    // An empty slot would only be filled with a copy of its base spectrum in state 6, which is
    // not reported.
    if (page.querySet.Peek(slot) == nullptr) {
      continue;
    }
    cQuerySpectrum& spectrum = *page.querySet.Get(slot);
    const std::size_t count = std::min<std::size_t>(spectrum.Hits().size(), limit);
    // Spectra without a hit to show are left out entirely, as are those in any state but 3 and 4.
    // This also means that every spectrum block written here is followed by at least one
    // candidate, whose ion table advances the counter before the next block forms its ids.
    if (count == 0 || (spectrum.GetState() != 3 && spectrum.GetState() != 4)) {
      continue;
    }
    WriteSpectrumBlock(page, report, spectrum);
    report.Append("<div class=\"candidates\">");
    // Takes the hits in the order in which they are stored; nothing is sorted here, so the limit
    // keeps the first ones.
    for (std::size_t i = 0; i < count; ++i) {
      const cPeptideHit& hit = spectrum.Hits()[i];
      report.WriteCandidatePeptide(hit);
      report.Append("<div>Precursor: ").AppendPrecise(hit.GetPeptide().GetMass()).Append("</div>");
      WriteCandidateDetails(page, report, spectrum, hit.GetPeptide());
    }
    report.Append("</div>");
  }
  report.Append("</div>");
}

void WriteSpectrumBlock(cHTMLPage& page, cHTMLReport& report, const cQuerySpectrum& spectrum) {
  const bool frontEnd = page.job.gwt.value != 0;
  // One helper writes the id for both the click handler and the hidden element, so the two cannot
  // differ. With counter 12 and spectrum index 3 the id is spid12, or spid12_3 in the front-end
  // mode.
  const auto appendId = [&] {
    report.AppendInt(page.counter);
    if (frontEnd) {
      report.Append("_").AppendInt(spectrum.GetIndex());
    }
  };
  report.Append("<div class=\"spectrum\">Spectrum: ")
      .Append("<span class=\"expand\"")
      .Append(" onclick=\"showHide('spid");
  appendId();
  report.Append("');\"")
      .Append(">")
      .AppendEscaped(spectrum.GetTitle())
      .Append("</span></div>")
      .Append("<div>Precursor<sup>1+</sup>: ")
      .AppendPrecise(spectrum.GetPrecursorMH())
      .Append("</div>")
      .Append("<div class=\"mgf\" id=\"spid");
  appendId();
  report.Append("\" style=\"display:none\">");
  // In the front-end mode the peak list is left out, but the element with its id is still written,
  // empty, so the expander has a target.
  if (!frontEnd) {
    report.Append("<pre>");
    report.WriteMGFBlock(spectrum);
    report.Append("</pre>");
  }
  report.Append("</div>");
}

// --- Candidate details ---------------------------------------------------------------------------

void WriteCandidateDetails(cHTMLPage& page, cHTMLReport& report, cQuerySpectrum& spectrum,
                           const cPeptide& peptide) {
  // The distances come before the ions for the candidate, and the same pair is repeated at the end
  // for the known peptide when the candidate is wrong, so that both can be compared.
  WriteDistances(page, report, residueBuffer, spectrum, peptide, false);
  WriteMatchedIons(page, report, spectrum, peptide, residueBuffer, false);
  // A spectrum the MGF file names no peptide for has nothing to be checked against: its
  // candidates are neither right nor wrong.
  if (!page.validation || spectrum.GetPeptide().empty()) {
    return;
  }
  report.Append("<div class=\"validation\">Correct result: ");
  // A match needs no second set of tables, because the candidate's own values above are already
  // those of the correct peptide.
  if (spectrum.IsKnownPeptide(peptide)) {
    report.Append("yes</div>");
    return;
  }
  // The PEPTIDE text as a residue buffer of its own (any length), and the peptide spanning it.
  const std::string known = spectrum.GetPeptide();
  // The end offset is inclusive: a text of 7 letters spans 0 to 6. The early return for an empty
  // peptide matters here, as size() - 1 would wrap around for an empty string.
  const cPeptide correct =
      cPeptide::InBuffer(0, static_cast<std::uint64_t>(known.size()) - 1, known.c_str());
  std::string text;
  spectrum.AppendPeptideText(text);
  report.Append("no</div>")
      .Append("<div class=\"validation\">Correct sequence: ")
      .AppendEscaped(text)
      .Append("<br/>")
      .Append("Precursor: ")
      .AppendPrecise(correct.GetMass(known.c_str()))
      .Append("</div>");
  // Offsets in correct count from the start of known, so that text and not residueBuffer is passed
  // along with it. The string must stay unchanged until both calls have returned.
  WriteDistances(page, report, known.c_str(), spectrum, correct, true);
  WriteMatchedIons(page, report, spectrum, correct, known.c_str(), true);
}

void WriteDistances(cHTMLPage& page, cHTMLReport& report, const char* residues,
                    cQuerySpectrum& spectrum, const cPeptide& peptide, bool validationSuffix) {
  // Each distance runs its own search over the admissible variants, so the two values printed may
  // belong to different variants of the peptide.
  const double primary = BestDistance(page, page.primary, residues, spectrum, peptide);
  const double secondary = BestDistance(page, page.secondary, residues, spectrum, peptide);
  report.Append("<div class=\"dhp").Append(ValidationSuffix(validationSuffix)).Append("\">d<sub>");
  report.AppendDistanceAbbreviation(page.job.distanceType.value);
  report.Append("</sub>: ").AppendPrecise(primary).Append("<br>d<sub>");
  report.AppendDistanceAbbreviation(page.job.secondaryDistanceType.value);
  report.Append("</sub>: ").AppendPrecise(secondary).Append("</div>");
}

void WriteMatchedIons(cHTMLPage& page, cHTMLReport& report, cQuerySpectrum& spectrum,
                      const cPeptide& peptide, const char* residues, bool validationSuffix) {
  // The ids carry the counter before the table advances it.
  report.Append("<div class=\"matchedions")
      .Append(ValidationSuffix(validationSuffix))
      .Append("\">Matched ions: ")
      .Append("<span class=\"expand\" id=\"matchedions")
      .AppendInt(page.counter)
      .Append("\"")
      .Append(" onclick=\"showHide('iontab")
      .AppendInt(page.counter)
      .Append("');\"")
      .Append(">");
  // The number of matched ions is known only once the table has been built, yet it stands before
  // the table on the page. The table is therefore written into a report of its own and appended
  // after the heading is complete.
  cHTMLReport table;
  const int matched = WriteIonTable(page, table, spectrum, peptide, residues, validationSuffix);
  report.AppendInt(matched).Append("</span>").Append("</div>");
  report.AppendReport(table);
}
