// The one translation unit of the program that includes OpenMS (its headers are heavy and need
// the include folders that app/CMakeLists.txt makes for the target app_idxml).

#include "app/idxml_writer.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <tbb/global_control.h>

#include <OpenMS/CHEMISTRY/AASequence.h>
#include <OpenMS/CHEMISTRY/EnzymaticDigestion.h>
#include <OpenMS/CHEMISTRY/ProteaseDB.h>
#include <OpenMS/CONCEPT/Exception.h>
#include <OpenMS/CONCEPT/LogStream.h>
#include <OpenMS/DATASTRUCTURES/DateTime.h>
#include <OpenMS/FORMAT/IdXMLFile.h>
#include <OpenMS/METADATA/PeptideEvidence.h>
#include <OpenMS/METADATA/PeptideHit.h>
#include <OpenMS/METADATA/PeptideIdentification.h>
#include <OpenMS/METADATA/ProteinHit.h>
#include <OpenMS/METADATA/ProteinIdentification.h>

#include "app/file_names.h"
#include "foundation/fatal.h"
#include "foundation/io_stream.h"
#include "foundation/parallel.h"
#include "foundation/pending_file.h"
#include "foundation/phase_log.h"

namespace {

constexpr const char* kSearchEngine = "Kestrum";
constexpr const char* kSearchEngineVersion = "1.1";

bool TryParseSequence(const std::string& text, OpenMS::AASequence& out) {
  try {
    out = OpenMS::AASequence::fromString(text);
    return true;
  } catch (const std::bad_alloc&) {
    throw;  // no reason to leave the hit out: the out-of-memory line
  } catch (const std::exception&) {  // OpenMS::Exception::BaseException and its kin
    return false;
  }
}

// A piece of a hit text: one residue letter, or one modification label with its parentheses.
struct cSequencePiece {
  bool isLabel = false;
  std::string text;
};

// Labels run to their matching ')', so nested labels such as "(Label:13C(6)15N(2))" stay whole;
// an unclosed label runs to the end of the text.
std::vector<cSequencePiece> SplitSequence(const std::string& text) {
  std::vector<cSequencePiece> pieces;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '(') {
      pieces.push_back({false, std::string(1, text[i])});
      ++i;
      continue;
    }
    std::size_t end = i;
    for (int depth = 0; end < text.size(); ++end) {
      depth += text[end] == '(' ? 1 : text[end] == ')' ? -1 : 0;
      if (depth == 0) {
        break;
      }
    }
    end = std::min(end + 1, text.size());
    pieces.push_back({true, text.substr(i, end - i)});
    i = end;
  }
  return pieces;
}

std::string ResiduesOnly(const std::string& text) {
  std::string residues;
  for (const cSequencePiece& piece : SplitSequence(text)) {
    if (!piece.isLabel) {
      residues += piece.text;
    }
  }
  return residues;
}

// Turns hit texts into OpenMS sequences, each distinct text once, into a table the writers read
// from every core. A label that OpenMS cannot read where it stands is replaced by its mass
// delta, taken from the modification definition with that label; each such label is reported
// once per call of a writer.
//
// Not synchronised, and run on one thread on purpose: OpenMS keeps the description of the last
// exception it made in process-wide strings without a lock, and a text it cannot read makes one.
class cSequenceConverter {
 public:
  // texts: how many texts will be converted (a size hint).
  cSequenceConverter(const cIdXMLSearch& search, std::size_t texts) : mSearch(search) {
    mIndexes.reserve(texts);
  }

  // The text's place in Sequences(), or -1 when no sequence OpenMS can read could be made (the
  // hit is left out). The text must outlive the converter.
  int Convert(const std::string& text) {
    const auto cached = mIndexes.find(text);
    if (cached != mIndexes.end()) {
      return cached->second;
    }
    OpenMS::AASequence out;
    int index = -1;
    // Labels are rewritten only when the residues alone are readable: a residue OpenMS does
    // not know is no reason to blame the labels.
    if (TryParseSequence(text, out) ||
        (TryParseSequence(ResiduesOnly(text), out) &&
         TryParseSequence(RewriteUnknownLabels(text), out))) {
      index = static_cast<int>(mSequences.size());
      mSequences.push_back(std::move(out));
    } else {
      Warn(text, QEL::Format("warning - the sequence %s cannot be written to idXML: hit left out",
                             text.c_str()));
    }
    mIndexes.emplace(text, index);
    return index;
  }

  const std::vector<OpenMS::AASequence>& Sequences() const { return mSequences; }
  std::vector<std::string> TakeWarnings() { return std::move(mWarnings); }

 private:
  // Decides label by label, left to right: a label stays when the text parses with it (earlier
  // labels as decided, later ones left out); otherwise it becomes "[+delta]", or is dropped when
  // no definition gives its mass.
  std::string RewriteUnknownLabels(const std::string& text) {
    const std::vector<cSequencePiece> pieces = SplitSequence(text);
    std::string decided;
    OpenMS::AASequence probe;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (!pieces[p].isLabel) {
        decided += pieces[p].text;
        continue;
      }
      std::string rest;
      for (std::size_t q = p + 1; q < pieces.size(); ++q) {
        if (!pieces[q].isLabel) {
          rest += pieces[q].text;
        }
      }
      const std::string& label = pieces[p].text;
      if (TryParseSequence(decided + label + rest, probe)) {
        decided += label;
        continue;
      }
      const cModification* definition = FindDefinition(pieces, p);
      if (definition == nullptr) {
        Warn(label, QEL::Format("warning - OpenMS does not know the modification %s and no "
                                "definition gives its mass: written without it",
                                label.c_str()));
        continue;
      }
      const std::string delta = QEL::Format("[%+.6f]", static_cast<double>(definition->mMass));
      Warn(label, QEL::Format("warning - OpenMS does not know the modification %s: written as "
                              "the mass delta %s",
                              label.c_str(), delta.c_str()));
      decided += delta;
    }
    return decided;
  }

  // The definition of the label at pieces[p]: one on the residue it follows (or, before the first
  // residue, the one it precedes), then a terminal one, then any with that label.
  const cModification* FindDefinition(const std::vector<cSequencePiece>& pieces,
                                           std::size_t p) const {
    const std::string& label = pieces[p].text;
    std::string residue;
    bool beforeFirstResidue = true;
    for (std::size_t q = p; q-- > 0;) {
      if (!pieces[q].isLabel) {
        residue = pieces[q].text;
        beforeFirstResidue = false;
        break;
      }
    }
    bool afterLastResidue = true;
    for (std::size_t q = p + 1; q < pieces.size(); ++q) {
      if (!pieces[q].isLabel) {
        afterLastResidue = false;
        if (beforeFirstResidue) {
          residue = pieces[q].text;
        }
        break;
      }
    }
    const cModification* terminal = nullptr;
    const cModification* any = nullptr;
    for (const QEL::cArray<cModification>* list :
         {mSearch.fixedModifications, mSearch.variableModifications}) {
      if (list == nullptr) {
        continue;
      }
      for (const cModification& definition : *list) {
        if (definition.mLabel != label) {
          continue;
        }
        if (definition.mResidues == residue) {
          return &definition;
        }
        if (terminal == nullptr && ((beforeFirstResidue && definition.mResidues == "[") ||
                                    (afterLastResidue && definition.mResidues == "\\"))) {
          terminal = &definition;
        }
        if (any == nullptr) {
          any = &definition;
        }
      }
    }
    return terminal != nullptr ? terminal : any;
  }

  void Warn(const std::string& key, std::string line) {
    if (mReported.insert(key).second) {
      mWarnings.push_back(std::move(line));
    }
  }

  const cIdXMLSearch& mSearch;
  std::unordered_map<std::string_view, int> mIndexes;  // text -> place in mSequences, or -1
  std::vector<OpenMS::AASequence> mSequences;
  std::set<std::string> mReported;
  std::vector<std::string> mWarnings;
};

// The label without its parentheses: "(Xyz)" gives "Xyz"; a one-character label gives "".
std::string LabelName(const std::string& label) {
  return label.size() >= 2 ? label.substr(1, label.size() - 2) : std::string();
}

// One text per residue character of each definition, for a definition labelled (Xyz): "Xyz (M)"
// on M, "Xyz (N-term)" for any residue at the N-terminus, "Xyz (N-term Q)" for Q there. Fixed
// definitions are never terminal (the parser refuses them), so theirs read "Xyz (C)".
std::vector<OpenMS::String> ModificationTexts(const QEL::cArray<cModification>* list) {
  std::vector<OpenMS::String> texts;
  if (list == nullptr) {
    return texts;
  }
  for (const cModification& definition : *list) {
    const std::string name = LabelName(definition.mLabel);
    const bool terminal = definition.mNTerm || definition.mCTerm;
    for (char residue : definition.mResidues) {
      std::string text = name + " (";
      if (definition.mNTerm) {
        text += "N-term";
      }
      if (definition.mCTerm) {
        text += "C-term";
      }
      if (residue != '[' && residue != '\\') {
        if (terminal) {
          text += ' ';
        }
        text += residue;
      }
      text += ')';
      texts.emplace_back(text);
    }
  }
  return texts;
}

// The digestion rules of the enzyme setting that OpenMS's enzyme table holds, under its names.
// OpenMS's rules also cut at X, a residue no peptide of the digestion contains.
struct cOpenMSEnzyme {
  int rule;
  const char* name;
};
constexpr cOpenMSEnzyme kOpenMSEnzymes[] = {
    {0, "Trypsin"},  // after K or R, not before P
    {1, "Trypsin/P"},  // after K or R
    {2, "Arg-C"},  // after R, not before P
    {3, "Asp-N/B"},  // before D
    {4, "CNBr"},  // after M
    {7, "Lys-C/P"},  // after K
    {8, "PepsinA"},  // after F or L
};
constexpr int kLastRule = 10;

// The enzyme and the termini a peptide of the search has at cleavage sites (or protein ends):
// both, for every rule. Rules 5, 6, 9 and 10 have no counterpart in OpenMS: a tool that checks
// termini would check them against trypsin, so the file names no specificity it could check.
// Values beyond the rules cut nowhere: every peptide is a whole protein.
void SetEnzyme(int rule, OpenMS::ProteinIdentification::SearchParameters& parameters) {
  const char* name = nullptr;
  for (const cOpenMSEnzyme& enzyme : kOpenMSEnzymes) {
    if (enzyme.rule == rule) {
      name = enzyme.name;
    }
  }
  if (name == nullptr && rule >= 0 && rule <= kLastRule) {
    parameters.enzyme_term_specificity = OpenMS::EnzymaticDigestion::SPEC_NONE;
    return;  // the default enzyme: "unknown_enzyme"
  }
  if (name == nullptr) {
    name = OpenMS::EnzymaticDigestion::NoCleavage.c_str();
  }
  parameters.digestion_enzyme = *OpenMS::ProteaseDB::getInstance()->getEnzyme(name);
  parameters.enzyme_term_specificity = OpenMS::EnzymaticDigestion::SPEC_FULL;
}

// "+2, +3", as OpenMS's own engines list charges.
std::string ChargesText(const std::vector<int>& charges) {
  std::string text;
  for (const int charge : charges) {
    text += (text.empty() ? "" : ", ") + QEL::Format("%+d", charge);
  }
  return text;
}

OpenMS::ProteinIdentification::SearchParameters MakeSearchParameters(const cIdXMLSearch& search) {
  const spectrometrySettings& settings = *search.settings;
  OpenMS::ProteinIdentification::SearchParameters parameters;
  parameters.db = settings.fastaSrc.value;
  parameters.charges = ChargesText(search.charges);
  parameters.mass_type = OpenMS::ProteinIdentification::MONOISOTOPIC;
  parameters.fixed_modifications = ModificationTexts(search.fixedModifications);
  parameters.variable_modifications = ModificationTexts(search.variableModifications);
  SetEnzyme(settings.enzyme.value, parameters);
  parameters.missed_cleavages =
      static_cast<OpenMS::UInt>(std::max(0, settings.missedCleavageSites.value));
  parameters.fragment_mass_tolerance = static_cast<double>(settings.massErrorTolerance.value);
  parameters.fragment_mass_tolerance_ppm = false;
  parameters.precursor_mass_tolerance =
      static_cast<double>(settings.precursorMassTolerance.value);
  parameters.precursor_mass_tolerance_ppm = settings.precursorUnits.value == 0;
  if (!search.runId.empty()) {
    parameters.setMetaValue("kestrum_run_id", search.runId);
  }
  return parameters;
}

// The identification of one reported spectrum: its hits merged by sequence text, each at the
// place of its first (best) hit with that text, the proteins of all of them as its evidences in
// database order. sequences[j] is hit j's place in `table` (-1: left out). False when no hit is
// left (OpenMS drops such identifications and says so on standard output). `proteins` receives
// the protein indexes the evidences name, hit by hit (one of several hits repeated). Reads only
// shared data: runs on every core.
bool BuildIdentification(const cIdXMLSpectrum& spectrum, const int* sequences,
                         const std::vector<OpenMS::AASequence>& table,
                         const std::vector<std::string>& accessions,
                         OpenMS::PeptideIdentification& out, std::vector<int>& proteins) {
  struct cMerged {
    std::size_t firstHit;
    std::vector<int> proteins;
  };
  std::vector<cMerged> merged;
  merged.reserve(spectrum.hits.size());
  for (std::size_t j = 0; j < spectrum.hits.size(); ++j) {
    const cIdXMLHit& hit = spectrum.hits[j];
    // Hit lists are a few entries long: a scan finds the text's earlier hit.
    auto same = std::find_if(merged.begin(), merged.end(), [&](const cMerged& m) {
      return spectrum.hits[m.firstHit].sequence == hit.sequence;
    });
    if (same == merged.end()) {
      same = merged.insert(merged.end(), cMerged{j, {}});
    }
    if (hit.proteinIndex >= 0 && static_cast<std::size_t>(hit.proteinIndex) < accessions.size()) {
      same->proteins.push_back(hit.proteinIndex);
    }
  }
  std::vector<OpenMS::PeptideHit> hits;
  hits.reserve(merged.size());
  for (std::size_t r = 0; r < merged.size(); ++r) {
    const int sequence = sequences[merged[r].firstHit];
    if (sequence < 0) {
      continue;
    }
    std::vector<int>& found = merged[r].proteins;
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    OpenMS::PeptideHit peptideHit;
    peptideHit.setRank(static_cast<OpenMS::UInt>(r + 1));
    peptideHit.setCharge(spectrum.charge);
    peptideHit.setScore(spectrum.hits[merged[r].firstHit].score);
    peptideHit.setSequence(table[static_cast<std::size_t>(sequence)]);
    std::vector<OpenMS::PeptideEvidence> evidences(found.size());
    for (std::size_t e = 0; e < found.size(); ++e) {
      evidences[e].setProteinAccession(accessions[static_cast<std::size_t>(found[e])]);
    }
    peptideHit.setPeptideEvidences(std::move(evidences));
    proteins.insert(proteins.end(), found.begin(), found.end());
    hits.push_back(std::move(peptideHit));
  }
  if (hits.empty()) {
    return false;
  }
  out.setScoreType(kSearchEngine);
  out.setHigherScoreBetter(false);
  out.setRT(static_cast<double>(spectrum.retentionTime));
  out.setMZ(static_cast<double>(spectrum.mz));
  for (OpenMS::PeptideHit& hit : hits) {
    out.insertHit(std::move(hit));
  }
  return true;
}

// The last text OpenMS writes into an idXML document: a file that does not end with it was cut
// short by a failed write.
constexpr std::string_view kDocumentEnd = "</IdXML>\n";
// How OpenMS closes the one run of a document, and the end of the run's protein part: a part's
// identifications lie between the two.
constexpr std::string_view kRunEnd = "\t</IdentificationRun>\n</IdXML>\n";
constexpr std::string_view kProteinsEnd = "\t\t</ProteinIdentification>\n";

// A file is worth splitting into parts of at least this many identifications; every part repeats
// the file's protein part, so a part also holds at least as many identifications as the file
// has proteins.
constexpr std::size_t kMinimumPart = 256;

// One store of OpenMS: the first part of a file is stored into the file's temporary, every
// later one into a temporary of its own, from which its identifications are taken.
struct cStorePart {
  std::vector<OpenMS::PeptideIdentification> peptides;
  QEL::cPendingFile temporary;  // parts after the first; never published
  std::string identifications;  // after the store, for parts after the first
  std::string refusal;          // why the part could not be stored; empty: stored
  bool outOfMemory = false;
};

// One output file and what goes into it.
struct cOutputFile {
  std::vector<std::size_t> spectra;  // positions in cIdXMLSearch::spectra with an identification
  std::vector<OpenMS::ProteinIdentification> run;  // its one protein identification
  QEL::cPendingFile pending;
  std::vector<cStorePart> parts;
};

// Takes the part's identifications out of its own document (what lies between the end of the
// protein part and the run's closing tags) and removes the document; the reason in the part
// when it cannot.
void TakeIdentifications(cStorePart& part) {
  QEL::cIOStream stream;
  const std::int64_t size =
      stream.Open(QEL::cString(part.temporary.TemporaryPath()), false, true, true)
          ? stream.GetSize()
          : -1;
  std::string document(static_cast<std::size_t>(std::max<std::int64_t>(0, size)), '\0');
  if (size < 0 || !stream.ReadAt(0, document.data(), document.size())) {
    part.refusal = "a part of it cannot be read back";
    return;
  }
  stream.Close();
  part.temporary.Discard();
  if (document.size() < kRunEnd.size() ||
      document.compare(document.size() - kRunEnd.size(), kRunEnd.size(), kRunEnd) != 0) {
    part.refusal = QEL::IncompleteFileReason(size);
    return;
  }
  document.resize(document.size() - kRunEnd.size());
  const std::size_t begin = document.find(kProteinsEnd);
  if (begin == std::string::npos) {
    part.refusal = "OpenMS wrote a part of it in a form this program cannot splice";
    return;
  }
  document.erase(0, begin + kProteinsEnd.size());
  part.identifications = std::move(document);
}

// Stores one part with OpenMS into `path`; the part says so when OpenMS refuses or the memory
// runs out.
void StorePart(const std::string& path, const std::vector<OpenMS::ProteinIdentification>& run,
               cStorePart& part) {
  try {
    OpenMS::IdXMLFile().store(path, run, part.peptides, "");
  } catch (const std::bad_alloc&) {
    part.outOfMemory = true;
  } catch (const std::exception& exception) {
    part.refusal = std::string("OpenMS refused it: ") + exception.what();
  }
}

// Puts the identifications of the parts after the first into the first part's document (the
// file's temporary), before its closing tags, in part order.
bool SpliceParts(cOutputFile& file, std::string& error) {
  QEL::cIOStream stream;
  if (!stream.Open(QEL::cString(file.pending.TemporaryPath()), false, true)) {
    error = QEL::Format("its first part cannot be opened again: %s", std::strerror(errno));
    return false;
  }
  const std::int64_t size = stream.GetSize();
  std::string end(kRunEnd.size(), '\0');
  if (size < static_cast<std::int64_t>(end.size()) ||
      !stream.ReadAt(static_cast<std::uint64_t>(size) - end.size(), end.data(), end.size()) ||
      end != kRunEnd) {
    error = QEL::IncompleteFileReason(size);
    return false;
  }
  std::uint64_t offset = static_cast<std::uint64_t>(size) - end.size();
  for (std::size_t p = 1; p < file.parts.size(); ++p) {
    std::string& identifications = file.parts[p].identifications;
    if (!stream.WriteAt(offset, identifications.data(), identifications.size())) {
      error = std::strerror(errno);
      return false;
    }
    offset += identifications.size();
    std::string().swap(identifications);
  }
  if (!stream.WriteAt(offset, kRunEnd.data(), kRunEnd.size())) {
    error = std::strerror(errno);
    return false;
  }
  stream.Close();
  return true;
}

// How many parts a file of `identifications` identifications and `proteins` protein hits is
// stored in.
std::size_t PartCount(std::size_t identifications, std::size_t proteins, int storesPerFile) {
  if (storesPerFile > 0) {
    return std::max<std::size_t>(
        1, std::min(identifications, static_cast<std::size_t>(storesPerFile)));
  }
  const auto cores = static_cast<std::size_t>(std::max<std::size_t>(
      1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
  const std::size_t worth = identifications / std::max(kMinimumPart, proteins);
  return std::max<std::size_t>(1, std::min(cores, worth));
}

// Writes the files: the spectrum at position i of the search goes to file fileOf(i). Every file
// is written under a temporary name beside its path and checked, and only then are all renamed
// over their names: a run that fails leaves every old file whole and no new one half written. A
// failure ends the process with one line naming the file. The protein identification of a file
// names the score type when setScoreType is set.
template <typename FileOf>
std::vector<std::string> WriteFiles(const cIdXMLSearch& search,
                                    const std::vector<std::string>& paths, const FileOf& fileOf,
                                    bool setScoreType, int storesPerFile) {
  assert(search.settings != nullptr);
  PrepareIdXMLWriting();
  const std::size_t count = search.spectra.size();

  // The sequences, each distinct text once, on this thread.
  std::optional<QEL::cPhaseTimer> phase(std::in_place, "sequences");
  std::vector<std::size_t> firstHit(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    firstHit[i + 1] = firstHit[i] + search.spectra[i].hits.size();
  }
  cSequenceConverter converter(search, firstHit[count]);
  std::vector<int> sequences(firstHit[count]);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < search.spectra[i].hits.size(); ++j) {
      sequences[firstHit[i] + j] = converter.Convert(search.spectra[i].hits[j].sequence);
    }
  }

  // The identifications, on every core.
  phase.emplace("identifications");
  std::vector<OpenMS::PeptideIdentification> identifications(count);
  std::vector<std::vector<int>> proteinsOf(count);
  std::vector<char> identified(count, 0);
  QEL::ForEachIndex(count, QEL::kParallelItems / 8, [&](std::size_t i) {
    identified[i] = BuildIdentification(search.spectra[i], sequences.data() + firstHit[i],
                                        converter.Sequences(), search.proteinAccessions,
                                        identifications[i], proteinsOf[i]);
  });

  phase.emplace("proteins and parts");
  const OpenMS::ProteinIdentification::SearchParameters parameters = MakeSearchParameters(search);
  std::vector<cOutputFile> files(paths.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (identified[i] != 0) {
      files[fileOf(i)].spectra.push_back(i);
    }
  }
  for (cOutputFile& file : files) {
    // Proteins in database order, each once.
    std::vector<int> used;
    for (const std::size_t i : file.spectra) {
      used.insert(used.end(), proteinsOf[i].begin(), proteinsOf[i].end());
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::vector<OpenMS::ProteinHit> proteinHits(used.size());
    for (std::size_t h = 0; h < used.size(); ++h) {
      proteinHits[h].setAccession(search.proteinAccessions[static_cast<std::size_t>(used[h])]);
    }
    OpenMS::ProteinIdentification& run = file.run.emplace_back();
    if (setScoreType) {
      run.setScoreType(kSearchEngine);
    }
    run.setHits(proteinHits);
    run.setDateTime(OpenMS::DateTime::now());
    run.setHigherScoreBetter(false);
    run.setSearchEngine(kSearchEngine);
    run.setSearchEngineVersion(kSearchEngineVersion);
    run.setSearchParameters(parameters);

    const std::size_t parts = PartCount(file.spectra.size(), proteinHits.size(), storesPerFile);
    file.parts.resize(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t begin = p * file.spectra.size() / parts;
      const std::size_t end = (p + 1) * file.spectra.size() / parts;
      std::vector<OpenMS::PeptideIdentification>& peptides = file.parts[p].peptides;
      peptides.reserve(end - begin);
      for (std::size_t k = begin; k < end; ++k) {
        peptides.push_back(std::move(identifications[file.spectra[k]]));
      }
    }
  }
  std::vector<OpenMS::PeptideIdentification>().swap(identifications);

  const auto discardAll = [&files] {  // the process ends, and no destructor runs
    for (cOutputFile& file : files) {
      file.pending.Discard();
      for (cStorePart& part : file.parts) {
        part.temporary.Discard();
      }
    }
  };
  const auto fail = [&discardAll](const std::string& path, const std::string& reason) {
    const std::string line =
        QEL::Format("Could not write the idXML file '%s': %s", path.c_str(), reason.c_str());
    discardAll();
    QEL::Fatal(line);
  };
  // Every temporary first, in file order, so that a folder that takes no file is named before
  // any store.
  std::vector<std::pair<cOutputFile*, std::size_t>> stores;
  for (std::size_t k = 0; k < files.size(); ++k) {
    cOutputFile& file = files[k];
    file.pending = QEL::cPendingFile(paths[k]);
    if (!file.pending.Create()) {
      fail(paths[k], file.pending.Error());
    }
    for (std::size_t p = 0; p < file.parts.size(); ++p) {
      if (p > 0) {
        file.parts[p].temporary = QEL::cPendingFile(paths[k]);
        if (!file.parts[p].temporary.Create()) {
          fail(paths[k], file.parts[p].temporary.Error());
        }
      }
      stores.emplace_back(&file, p);
    }
  }

  phase.emplace("stores");
  // Every part stored by OpenMS at once. What the stores share they only read (the run, and
  // OpenMS's tables, loaded by PrepareIdXMLWriting, whose lookups lock), but for two things
  // OpenMS writes without a lock: the indentation counter of its progress display, which this
  // program never shows, and the description of the last exception made, which a store makes
  // only when it cannot open its file.
  QEL::ForEachIndex(stores.size(), 2, [&](std::size_t s) {
    cOutputFile& file = *stores[s].first;
    cStorePart& part = file.parts[stores[s].second];
    const bool first = stores[s].second == 0;
    StorePart(first ? file.pending.TemporaryPath() : part.temporary.TemporaryPath(), file.run,
              part);
    if (!first && part.refusal.empty() && !part.outOfMemory) {
      try {
        TakeIdentifications(part);
      } catch (const std::bad_alloc&) {
        part.outOfMemory = true;
      }
    }
    std::vector<OpenMS::PeptideIdentification>().swap(part.peptides);
  });

  phase.emplace("splice and sync");
  for (std::size_t k = 0; k < files.size(); ++k) {
    cOutputFile& file = files[k];
    for (const cStorePart& part : file.parts) {
      if (part.outOfMemory) {
        discardAll();
        QEL::OutOfMemory(QEL::Format(
            "OpenMS could not get the memory to write the idXML file '%s'.", paths[k].c_str()));
      }
      if (!part.refusal.empty()) {
        fail(paths[k], part.refusal);
      }
    }
    std::string error;
    if (file.parts.size() > 1 && !SpliceParts(file, error)) {
      fail(paths[k], error);
    }
    if (!file.pending.Finish(kDocumentEnd)) {
      fail(paths[k], file.pending.Error());
    }
  }
  phase.emplace("publish");
  for (cOutputFile& file : files) {
    if (search.outputs != nullptr) {
      search.outputs->Add(std::move(file.pending), "Could not write the idXML file");
    } else if (!file.pending.Publish()) {
      fail(file.pending.Path(), file.pending.Error());
    }
  }
  return converter.TakeWarnings();
}

}  // namespace

void PrepareIdXMLWriting() {
  static std::once_flag prepared;
  std::call_once(prepared, [] {
    // OpenMS logs its warnings and notes to standard output ("Warning: unknown modification
    // ...", one line per failed lookup), where they would split the program's report lines. The
    // program reports what matters itself, so they are cut off for the rest of the run; OpenMS
    // errors still reach standard error.
    OpenMS::OpenMS_Log_warn.remove(std::cout);
    OpenMS::OpenMS_Log_info.remove(std::cout);
    // A modified sequence loads the residue and the modification tables; then the enzymes.
    OpenMS::AASequence sequence;
    (void)TryParseSequence("PEPTIDEC(Carbamidomethyl)M(Oxidation)K", sequence);
    (void)OpenMS::ProteaseDB::getInstance()->getEnzyme("Trypsin");
  });
}

std::string IdXMLPath(std::string_view indexDir, std::string_view mgfFile, int fileNumber) {
  std::string name = BaseNameWithoutExtension(mgfFile);
  if (fileNumber >= 0) {
    name += QEL::Format("_%03i", fileNumber);
  }
  name += ".IdXML";
  return JoinPath(indexDir, name);
}

std::vector<std::string> WriteIdXMLFile(const cIdXMLSearch& search, int storesPerFile) {
  assert(search.settings != nullptr);
  return WriteFiles(search,
                    {IdXMLPath(search.settings->indexDir.value, search.settings->mgfFile.value)},
                    [](std::size_t) { return std::size_t{0}; }, true, storesPerFile);
}

std::vector<std::string> WriteIdXMLFiles(const cIdXMLSearch& search, int combinationCount,
                                         int storesPerFile) {
  assert(search.settings != nullptr);
  const int fileCount = std::max(0, combinationCount) + 1;
  std::vector<std::string> paths;
  for (int k = 0; k < fileCount; ++k) {
    paths.push_back(IdXMLPath(search.settings->indexDir.value, search.settings->mgfFile.value, k));
  }
  // Slot indexes are never negative; the guard keeps a bad one inside the file list.
  return WriteFiles(
      search, paths,
      [&search, fileCount](std::size_t i) {
        const int index = search.spectra[i].index;
        return static_cast<std::size_t>(((index % fileCount) + fileCount) % fileCount);
      },
      false, storesPerFile);
}
