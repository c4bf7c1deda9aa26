// The fragment-ion table of a candidate in the HTML report.
//
// Ion masses come from the single-precision b and y series (residue terms with their fixed
// modification); every derived mass (a ions, losses, charges 2 and 3) is formed from them in
// double precision. Masses and the tolerance are in daltons.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/html_page.h"
#include "app/html_report.h"
#include "foundation/descriptor.h"
#include "massspec/residue_masses.h"
#include "massspec/spectrum.h"
#include "massspec/theoretical_spectrum.h"
#include "massspec/variant_scoring.h"

namespace {

// Ion types of GenerateSpectrum.
constexpr int kYIons = 0;
constexpr int kBIons = 1;

// Writes six headings for one ion letter, ten when charged. WriteIonGroup writes its cells in this
// same order with nothing to tie the two together, so a column added, dropped or moved here has to
// change there too.
void AppendHeaderGroup(cHTMLReport& report, char ion, bool charged) {
  const char name[2] = {ion, '\0'};
  report.Append("<th>").Append(name).Append("</th>");
  report.Append("<th>").Append(name).Append("-H<sub>2</sub>O</th>");
  if (ion == 'y') {
    report.Append("<th>y-NH<sub>3</sub> / z </th>");
  } else {
    report.Append("<th>").Append(name).Append("-NH<sub>3</sub></th>");
  }
  report.Append("<th>").Append(name).Append("-H<sub>2</sub>O-H<sub>2</sub>O</th>");
  report.Append("<th>").Append(name).Append("-NH<sub>3</sub>-NH<sub>3</sub></th>");
  report.Append("<th>").Append(name).Append("-H<sub>2</sub>O-NH<sub>3</sub></th>");
  if (charged) {
    report.Append("<th>").Append(name).Append("<sup>2+</sup></th>");
    report.Append("<th>").Append(name).Append("<sup>2+</sup>-H<sub>2</sub>O</th>");
    report.Append("<th>").Append(name).Append("<sup>2+</sup>-NH<sub>3</sub></th>");
    report.Append("<th>").Append(name).Append("<sup>3+</sup></th>");
  }
}

}  // namespace

// The two blank headings on each side stand over the position and letter cells at both ends of a
// row. The table is 2 + 3 * 6 + 2 = 22 columns wide, or 2 + 3 * 10 + 2 = 34 with the charged ones.
void cHTMLReport::WriteIonTableHeader(const cQuerySpectrum& spectrum) {
  const bool charged = spectrum.GetCharge() > 1;
  Append("<tr><th></th><th></th>");
  AppendHeaderGroup(*this, 'a', charged);
  AppendHeaderGroup(*this, 'b', charged);
  AppendHeaderGroup(*this, 'y', charged);
  Append("<th></th><th></th></tr>");
}

void cHTMLReport::WriteIonGroup(cQuerySpectrum& spectrum, bool show, int& matched,
                                const QEL::cArray<cModificationTable>& combinations, double x,
                                double tolerance) {
  const auto cell = [&](bool charged, double mass) {
    WriteIonCell(spectrum, show, matched, combinations, charged, mass, tolerance);
  };
  cell(false, x);
  cell(false, x - kWaterMass);
  cell(false, x - kAmmoniaMass);
  cell(false, x - kWaterMass - kWaterMass);
  cell(false, x - kAmmoniaMass - kAmmoniaMass);
  cell(false, x - kWaterMass - kAmmoniaMass);
  // Has to stay the same test as in WriteIonTableHeader, otherwise rows and headings differ in
  // width.
  if (spectrum.GetCharge() > 1) {
    // The formulas take x as already carrying one charge, so each further charge adds one hydrogen
    // mass before the division. For x = 1000 the doubly charged cell is 500 plus half a hydrogen
    // mass.
    cell(true, (x + kHydrogenMass) / 2);
    cell(true, (x - kWaterMass + kHydrogenMass) / 2);
    cell(true, (x - kAmmoniaMass + kHydrogenMass) / 2);
    cell(true, (x + kHydrogenMass + kHydrogenMass) / 3);
  }
}

void cHTMLReport::WriteABIonCells(cQuerySpectrum& spectrum, bool show, int& matched,
                                  const QEL::cArray<cModificationTable>& combinations, double b,
                                  double tolerance) {
  // The a ion is the b ion less carbon monoxide; its group comes first because the header runs a,
  // b, y.
  WriteIonGroup(spectrum, show, matched, combinations, b - kCarbonMonoxideMass, tolerance);
  WriteIonGroup(spectrum, show, matched, combinations, b, tolerance);
}

void cHTMLReport::WriteYIonCells(cQuerySpectrum& spectrum, bool show, int& matched,
                                 const QEL::cArray<cModificationTable>& combinations, double y,
                                 double tolerance) {
  WriteIonGroup(spectrum, show, matched, combinations, y, tolerance);
}

void cHTMLReport::WriteIonCell(cQuerySpectrum& spectrum, bool show, int& matched,
                               const QEL::cArray<cModificationTable>& combinations, bool charged,
                               double mass, double tolerance) {
  Append("<td>");
  // The negated comparison also turns a NaN mass into a dash. A loss larger than the fragment
  // gives a negative mass, which ends here too.
  if (!show || !(mass > 0.0)) {
    Append("-");
  } else {
    spectrum.CollectPeakLabelsNear(mLabels, mass, tolerance);
    if (mLabels.empty()) {
      AppendDouble(mass);
    } else {
      // Sorting brings the largest label to the back, so back() is the measured label only if no
      // shifted copy matched. Labels -1, 2, -1 become -1, 2, and an uncharged cell is then marked
      // colorptm although a measured peak matched as well.
      std::sort(mLabels.begin(), mLabels.end());
      mLabels.erase(std::unique(mLabels.begin(), mLabels.end()), mLabels.end());
      // Measured peaks are labelled -1, copies shifted for combination k carry k >= 0.
      const bool throughShiftedCopy =
          !combinations.Empty() && !charged && mLabels.back() != kMeasuredPeakLabel;
      Append(throughShiftedCopy ? "<span class=\"colorptm\">" : "<span class=\"colorion\">")
          .AppendDouble(mass)
          .Append("</span>");
      // Counts cells, not peaks: one peak near the masses of two cells adds 2.
      ++matched;
    }
  }
  Append("</td>");
}

int WriteIonTable(cHTMLPage& page, cHTMLReport& report, cQuerySpectrum& spectrum,
                  const cPeptide& peptide, const char* residues, bool validationSuffix) {
  const char* suffix = validationSuffix ? "_val" : "";
  report.Append("<div class=\"ions")
      .Append(suffix)
      .Append("\" id=\"iontab")
      .AppendInt(page.counter)
      .Append("\" style=\"display:none\">");

  cHTMLReport table;
  table.Append("<table class=\"peptidetab").Append(suffix).Append("\">");
  table.WriteIonTableHeader(spectrum);

  const std::uint32_t n = peptide.GetLength();
  const char* letters = residues + peptide.GetBegin();
  // Program mode 8 searches a variant without shifted peak copies: its modifications go onto
  // the ions instead, at every residue whose letter the combination modifies.
  std::vector<float> shifts;
  // The test for >= 0 below has to precede the cast to size_t, which would turn a negative index
  // into a huge one.
  const int combination = GetSlotCombination(spectrum, page.combinations.Count());
  if (page.job.programMode.value == 8 && combination >= 0) {
    const cModificationTable& modifications =
        page.combinations[static_cast<std::size_t>(combination)];
    shifts.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Only whether the count is zero matters here, not its size: in AMM with M modified by d the
      // shifts are 0, d, d.
      shifts[i] = modifications.GetVariableCount(letters[i]) != 0
                      ? modifications.GetVariableMass(letters[i])
                      : 0.0f;
    }
  }
  QEL::Index::cDescriptorObject object;
  peptide.ToDescriptor(object);
  const auto maxMass = static_cast<float>(page.maxMass);
  // The shifts are indexed from the peptide's first residue, while residues stays the base of the
  // whole buffer, which the peptide's offsets count from.
  const float* deltas = shifts.empty() ? nullptr : shifts.data();
  cTheoreticalSpectrumDescriptor bIons;
  cTheoreticalSpectrumDescriptor yIons;
  bIons.GenerateSpectrum(object, kBIons, residues, deltas, 0.0f, maxMass);
  yIons.GenerateSpectrum(object, kYIons, residues, deltas, 0.0f, maxMass);

  // Row i: b(i+1) and y(n-i); an ion not produced reads as mass 0.
  int matched = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string_view letter(letters + i, 1);
    table.Append("<tr>")
        .Append("<td>")
        .AppendInt(static_cast<int>(i + 1))
        .Append("</td>")
        .Append("<td><b>")
        .AppendEscaped(letter)
        .Append("</b></td>");
    // b(i+1) ends with this row's residue and y(n-i) starts with it. The full-length ions, b(n) in
    // the last row and y(n) in the first, are not fragments and show dashes. With n = 4, row i = 1
    // has b2 from index 1 and y3 from index 4 - 1 - 1 = 2.
    table.WriteABIonCells(spectrum, i + 1 < n, matched, page.combinations, bIons.GetMass(i),
                          page.tolerance);
    table.WriteYIonCells(spectrum, i > 0, matched, page.combinations, yIons.GetMass(n - 1 - i),
                         page.tolerance);
    table.Append("<td><b>")
        .AppendEscaped(letter)
        .Append("</b></td>")
        .Append("<td>")
        .AppendInt(static_cast<int>(n - i))
        .Append("</td>")
        .Append("</tr>");
  }
  table.Append("</table>");

  // In front-end mode the div opened above stays empty, and its id is all that marks the table's
  // place on the page.
  if (page.job.gwt.value != 0) {
    page.ionTables.push_back(table.Joined());
  } else {
    report.AppendReport(table);
  }
  report.Append("</div>");
  ++page.counter;
  return matched;
}
