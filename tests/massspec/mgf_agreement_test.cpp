// The MGF record reader against a plain one written from its rules: lines as strings, numbers
// through strtof and strtol as scanf reads them. Both must give the same records, values bit
// for bit, on texts of every shape a file may take.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "massspec/spectrum.h"
#include "massspec_test_util.h"

namespace {

using massspec_test::Bits;

// The defaults are what a record holds when a header line is absent or its number does not parse,
// since PlainHeader then leaves the field alone.
struct cPlainRecord {
  std::string title;
  std::string peptide;
  std::string rawPeptide;
  float pepMass = 0.0f;
  float retentionTime = 0.0f;
  int charge = 0;
  bool severalCharges = false;
  std::vector<std::pair<float, float>> peaks;
};

// Records closed by END IONS, in text order. unfinished counts those cut off by another BEGIN IONS
// line or by the end of the text, which are not stored.
struct cPlainReading {
  std::vector<cPlainRecord> records;
  int unfinished = 0;
};

// A match anywhere in the line counts, so "200 END IONS" closes a record, while Starts needs the
// key at position 0 and passes over "X_CHARGE=3".
bool Has(const std::string& line, const char* what) { return line.find(what) != std::string::npos; }

bool Starts(const std::string& line, const char* key) {
  return line.compare(0, std::strlen(key), key) == 0;
}

// scanf's "%f" from pos: false when no number is there.
bool PlainFloat(const std::string& line, std::size_t& pos, float& value) {
  const char* start = line.c_str() + pos;
  char* end = nullptr;
  const float parsed = std::strtof(start, &end);
  if (end == start) {
    return false;
  }
  value = parsed;
  // pos moves only after a successful read, so the next call goes on right behind the number:
  // "1.2.3 4" gives 1.2 and then .3, not 4.
  pos += static_cast<std::size_t>(end - start);
  return true;
}

std::string WithoutLineEnds(std::string text) {
  // Lines are split at '\n' alone, so in CRLF text they still end in '\r', which must not become
  // part of a title or peptide.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

void PlainHeader(const std::string& line, cPlainRecord& record) {
  std::size_t pos = 0;
  float value = 0.0f;
  if (Starts(line, "PEPMASS=")) {
    pos = 8;
    // strtof turns 1e39 into infinity; refusing it keeps the earlier value, or 0 if there was
    // none.
    if (PlainFloat(line, pos, value) && std::isfinite(value)) {
      record.pepMass = value;
    }
  } else if (Starts(line, "RTINSECONDS=")) {
    pos = 12;
    if (PlainFloat(line, pos, value) && std::isfinite(value)) {
      record.retentionTime = value;
    }
  } else if (Starts(line, "PEPTIDE=")) {
    record.rawPeptide = WithoutLineEnds(line.substr(8));
    record.peptide.clear();
    for (const char c : record.rawPeptide) {
      // "K.PEP+79.97TIDE.R" becomes KPEPTIDER here, while rawPeptide keeps the masses and flanking
      // dots.
      if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) {
        record.peptide += c;
      }
    }
  } else if (Starts(line, "CHARGE=")) {
    const char* start = line.c_str() + 7;
    char* end = nullptr;
    // Base 0 makes strtol take a 0x prefix as hexadecimal and a leading 0 as octal, so "010" is
    // charge 8.
    long charge = std::strtol(start, &end, 0);
    if (end != start) {
      // The sign may follow the number: "3-" gives -3. Asking for a positive charge keeps "-3-" at
      // -3 instead of flipping it back.
      if (*end == '-' && charge > 0) {
        charge = -charge;
      }
      // long can be wider than int, so the value is clamped before the cast could change it.
      record.charge = static_cast<int>(std::clamp<long>(charge, INT32_MIN, INT32_MAX));
      // The search starts behind the first number: "2+ and 3+" finds the 3, "2+" finds nothing.
      record.severalCharges = std::string(end).find_first_of("0123456789") != std::string::npos;
    }
  } else if (Starts(line, "TITLE=")) {
    record.title = WithoutLineEnds(line.substr(6));
  }
}

// The outer loop seeks a BEGIN IONS line; the inner one reads a record, and repeats without
// seeking when a new BEGIN IONS line cuts that record off. The function returns when the lines run
// out.
cPlainReading PlainRead(const std::string& text, bool normalize) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    // With no '\n' left, find gives npos and min turns it into the text's size. A final '\n' adds
    // no empty line: "a\nb\n" splits into two.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  cPlainReading reading;
  std::size_t i = 0;
  const auto next = [&](std::string& line) {
    if (i == lines.size()) {
      return false;
    }
    line = lines[i++];
    return true;
  };
  std::string line;
  for (;;) {
    // Up to a BEGIN IONS line.
    do {
      if (!next(line)) {
        return reading;
      }
    } while (!Has(line, "BEGIN IONS"));
    for (bool restart = true; restart;) {
      restart = false;
      cPlainRecord record;
      bool ended = false;
      // Any line with '=' is a header line, even "TITLE=BEGIN IONS". The first one without it
      // stays in line for the steps below, so a TITLE= line after "# header comment" is tried as a
      // peak and lost.
      while ((ended = !next(line)) == false && Has(line, "=")) {
        PlainHeader(line, record);
      }
      if (!ended && line.empty()) {
        ended = !next(line);
      }
      // Boundaries are tested before numbers, so "300 2 BEGIN IONS" adds no peak.
      while (!ended && !Has(line, "END IONS") && !Has(line, "BEGIN IONS")) {
        std::size_t pos = 0;
        float mass = 0.0f;
        float intensity = 0.0f;
        if (PlainFloat(line, pos, mass) && std::isfinite(mass)) {
          // A missing intensity counts as 0: "100abc 1" gives the peak (100, 0), as the second
          // read stops at "abc". An intensity that is read but not finite, as in "200 nan", drops
          // the whole peak.
          if (!PlainFloat(line, pos, intensity)) {
            intensity = 0.0f;
          }
          if (std::isfinite(intensity)) {
            record.peaks.emplace_back(mass, intensity);
          }
        }
        ended = !next(line);
      }
      if (ended) {
        ++reading.unfinished;
        return reading;
      }
      if (!Has(line, "END IONS")) {  // a BEGIN IONS line: the record is dropped there
        ++reading.unfinished;
        // The BEGIN IONS line is already consumed, so the next record must start right here;
        // seeking another would skip it.
        restart = true;
        continue;
      }
      // Peaks of equal mass keep their text order, which matters because the comparison goes peak
      // by peak. Masses are finite here, so the ordering is valid.
      std::stable_sort(record.peaks.begin(), record.peaks.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      float most = 0.0f;
      for (const auto& peak : record.peaks) {
        most = std::max(most, peak.second);
      }
      // Intensities 5 and 20 become 25 and 100. Starting most at 0 means that a record with no
      // positive intensity is left as it is, with no division by zero.
      if (normalize && most != 0.0f) {
        for (auto& peak : record.peaks) {
          peak.second = peak.second / most * 100.0f;
        }
      }
      reading.records.push_back(record);
    }
  }
}

// One spectrum object reads all records of the text, so a value left over from the record before
// shows up as a difference.
void ExpectSameReading(const std::string& text, bool normalize) {
  const cPlainReading want = PlainRead(text, normalize);
  cQuerySpectrum spectrum;
  std::size_t cursor = 0;
  int unfinished = 0;
  std::size_t n = 0;
  for (; spectrum.ReadMgfRecord(text, cursor, normalize, &unfinished); ++n) {
    // This guards the index below when the reader returns more records than the plain one.
    ASSERT_LT(n, want.records.size());
    const cPlainRecord& record = want.records[n];
    SCOPED_TRACE("record " + std::to_string(n));
    ASSERT_EQ(spectrum.GetTitle(), record.title);
    ASSERT_EQ(spectrum.GetPeptide(), record.peptide);
    ASSERT_EQ(spectrum.GetRawPeptide(), record.rawPeptide);
    ASSERT_EQ(Bits(spectrum.GetPepMass()), Bits(record.pepMass));
    ASSERT_EQ(Bits(spectrum.GetRetentionTime()), Bits(record.retentionTime));
    ASSERT_EQ(spectrum.GetCharge(), record.charge);
    ASSERT_EQ(spectrum.ListsSeveralCharges(), record.severalCharges);
    ASSERT_EQ(spectrum.GetPeakCount(), record.peaks.size());
    for (std::size_t p = 0; p < record.peaks.size(); ++p) {
      ASSERT_EQ(Bits(spectrum.GetPeak(p).GetMass()), Bits(record.peaks[p].first)) << p;
      ASSERT_EQ(Bits(spectrum.GetPeak(p).GetIntensity()), Bits(record.peaks[p].second)) << p;
    }
  }
  EXPECT_EQ(n, want.records.size());
  EXPECT_EQ(unfinished, want.unfinished);
  // The cursor must reach the end of the text even when the last record was unfinished.
  EXPECT_EQ(cursor, text.size());
}

TEST(MgfAgreement, EdgeCaseTexts) {
  const std::string longTitle(100000, 'T');
  // A 1 with 5000 zeros times 10^-4998 is 100, so neither the digits nor the exponent can be
  // judged alone.
  const std::string longNumber = "1" + std::string(5000, '0') + "e-4998";
  const std::string blanks(200000, ' ');
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"exponents", "BEGIN IONS\nPEPMASS=4.5e2\n1.5e2 3E1\n1e-3 2.5e+2\n2E2 1e\n3e+ 4e-\nEND IONS\n"},
      {"leading plus and signs", "BEGIN IONS\nPEPMASS=+450.5\n+100 +5\n-100 -5\n200 +-3\nEND IONS\n"},
      {"CRLF", "BEGIN IONS\r\nTITLE=t\r\nPEPMASS=400.25\r\nCHARGE=2+\r\n\r\n100 1\r\n"
               "200 2\r\nEND IONS\r\n"},
      {"tabs and blanks", "BEGIN IONS\n\t100\t1\n  200  2  \n\v300\f3\n\t \t400 \t 4\t\nEND IONS\n"},
      {"missing intensity", "BEGIN IONS\n100\n200 \n300\t\nEND IONS\n"},
      {"blank lines", "BEGIN IONS\nTITLE=b\n\n\n100 1\n\n200 2\n\nEND IONS\n\n\n"},
      {"comments", "# file comment\nBEGIN IONS\n# header comment\nTITLE=c\n100 1\n# peak comment\n"
                   "200 2 # trailing\n#300 3\nEND IONS\n"},
      {"very long lines", "BEGIN IONS\nTITLE=" + longTitle + "\n" + blanks + "100 1\n" + longNumber +
                              " 2\n100 " + longNumber + "\n" + blanks + "\nEND IONS\n"},
      {"hexadecimal, inf and nan", "BEGIN IONS\nPEPMASS=0x1p8\n0x10 1\n0x1p4 0x2\n100 0x\ninf 1\n"
                                   "200 nan\n-inf 2\n300 infinity\nEND IONS\n"},
      {"beyond float", "BEGIN IONS\nPEPMASS=1e39\n1e39 1\n100 1e39\n1e-50 1\n200 1e-50\nEND IONS\n"},
      {"junk after numbers", "BEGIN IONS\n100abc 1\n200 2xyz\n300,5\n400;6\n500 6 7 8\n1.2.3 4\n"
                             "..5 1\n-.5 2\nEND IONS\n"},
      {"many digits", "BEGIN IONS\n147.290603637695313 3.42736\n0.000000000000000000000001234 1\n"
                      "12345678901234567890123 1.00000005960464478\n"
                      "72.55106735229492 16777217.000000001\nEND IONS\n"},
      {"keys in other places", "BEGIN IONS\nX_CHARGE=3\nTITLE=a CHARGE=3\nCHARGE=2+ and 3+\n"
                               "PEPTIDE=K.PEP+79.97TIDE.R\r\nRTINSECONDS=12.5 s\n100 1\nEND IONS\n"},
      {"boundaries in odd places", "BEGIN IONS\nTITLE=BEGIN IONS\n100 1\n200 END IONS\n"
                                   "BEGIN IONS\n300 2 BEGIN IONS\n400 3\nEND IONS BEGIN IONS\n"
                                   "BEGIN IONS\n500 4\n"},
      {"no final line end", "BEGIN IONS\nCHARGE=3-\n100 1\n200 2\nEND IONS"},
      {"a last peak without line end", "BEGIN IONS\n100 1\n200 2"},
      {"high bytes", "BEGIN IONS\nTITLE=\xef\xbb\xbf\xfa\xff\n\xfa\xfb 1\n100 \xff\n1\xfa 2\n"
                     "12345678\xfc 3\nEND IONS\n"},
      {"digit runs at eight", "BEGIN IONS\n12345678 12345678\n123456789 1234567.8\n"
                              "1234567 12345678.9\nEND IONS\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool normalize : {false, true}) {
      ExpectSameReading(row.text, normalize);
    }
  }
}

// Random texts made of the lines the table above has, and of numbers of every form.
TEST(MgfAgreement, RandomTexts) {
  // The fixed seed repeats the same texts on each run of a build, so a failure can be reproduced.
  std::mt19937 random(42);
  const char* const pieces[] = {
      "BEGIN IONS", "END IONS", "", " ", "TITLE=x", "PEPMASS=", "CHARGE=", "RTINSECONDS=",
      "PEPTIDE=A.B+1", "# c", "\t", "\r", "x=y", "BEGIN IONS x=1", "  END IONS  ", "e", "E", "+",
      "-", ".", "0x", "inf", "nan", ",", ";"};
  // Gives 0 to 21 digits with dots strewn in, possibly an empty string or several dots, and
  // sometimes an exponent from -30 to 29, enough to pass the range of float.
  const auto number = [&] {
    std::string text;
    const int digits = static_cast<int>(random() % 22);
    for (int d = 0; d < digits; ++d) {
      text += static_cast<char>('0' + random() % 10);
      if (random() % 9 == 0) {
        text += '.';
      }
    }
    if (random() % 6 == 0) {
      text += (random() % 2 ? "e" : "E") + std::to_string(static_cast<int>(random() % 60) - 30);
    }
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int lines = static_cast<int>(random() % 60);
    for (int l = 0; l < lines; ++l) {
      // Six in ten lines look like peaks, two are a piece with a number, such as a header with its
      // value, and two are a pair of pieces.
      const int shape = static_cast<int>(random() % 10);
      if (shape < 6) {
        text += number() + (random() % 4 ? " " : "\t") + number();
      } else if (shape < 8) {
        text += pieces[random() % (sizeof pieces / sizeof *pieces)] + number();
      } else {
        text += std::string(pieces[random() % (sizeof pieces / sizeof *pieces)]) +
                pieces[random() % (sizeof pieces / sizeof *pieces)];
      }
      // The last line goes without a line end about half the time.
      if (l + 1 < lines || random() % 2) {
        text += random() % 5 ? "\n" : "\r\n";
      }
    }
    SCOPED_TRACE(text);
    ExpectSameReading(text, round % 2 == 0);
    // A failed ASSERT in the helper returns from the helper alone, so the loop has to stop itself.
    if (testing::Test::HasFailure()) {
      return;
    }
  }
}

}  // namespace
