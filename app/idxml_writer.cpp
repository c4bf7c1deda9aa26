// The one translation unit of the program that includes OpenMS (its headers are heavy and need
// the include folders that app/CMakeLists.txt makes for the target app_idxml).

#include "app/idxml_writer.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include <OpenMS/CHEMISTRY/AASequence.h>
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
#include "foundation/pending_file.h"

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

// Turns hit texts into OpenMS sequences. A label that OpenMS cannot read where it stands is
// replaced by its mass delta, taken from the modification definition with that label; each such
// label is reported once per call of a writer.
class cSequenceConverter {
 public:
  explicit cSequenceConverter(const cIdXMLSearch& search) : mSearch(search) {}

  // False when no sequence OpenMS can read could be made (the hit is left out).
  bool Convert(const std::string& text, OpenMS::AASequence& out) {
    const auto cached = mCache.find(text);
    if (cached != mCache.end()) {
      out = cached->second;
      return true;
    }
    if (!TryParseSequence(text, out)) {
      // Labels are rewritten only when the residues alone are readable: a residue OpenMS does
      // not know is no reason to blame the labels.
      if (!TryParseSequence(ResiduesOnly(text), out) ||
          !TryParseSequence(RewriteUnknownLabels(text), out)) {
        Warn(text, QEL::Format("warning - the sequence %s cannot be written to idXML: hit left out",
                               text.c_str()));
        return false;
      }
    }
    mCache.emplace(text, out);
    return true;
  }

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
  std::unordered_map<std::string, OpenMS::AASequence> mCache;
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

OpenMS::ProteinIdentification::SearchParameters MakeSearchParameters(const cIdXMLSearch& search) {
  const spectrometrySettings& settings = *search.settings;
  OpenMS::ProteinIdentification::SearchParameters parameters;
  parameters.db = settings.fastaSrc.value;
  parameters.mass_type = OpenMS::ProteinIdentification::MONOISOTOPIC;
  parameters.fixed_modifications = ModificationTexts(search.fixedModifications);
  parameters.variable_modifications = ModificationTexts(search.variableModifications);
  // Only rule 0 is trypsin proper; the default enzyme is written as "unknown_enzyme".
  if (settings.enzyme.value == 0) {
    parameters.digestion_enzyme = *OpenMS::ProteaseDB::getInstance()->getEnzyme("Trypsin");
  }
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

// The identifications of one output file and its protein hits in order of first use (every
// accession a peptide evidence names must be among them, or OpenMS refuses the file).
class cIdXMLFileContent {
 public:
  void AddSpectrum(const cIdXMLSpectrum& spectrum, const cIdXMLSearch& search,
                   cSequenceConverter& converter) {
    std::vector<OpenMS::PeptideHit> hits;
    hits.reserve(spectrum.hits.size());
    for (std::size_t j = 0; j < spectrum.hits.size(); ++j) {
      const cIdXMLHit& hit = spectrum.hits[j];
      OpenMS::AASequence sequence;
      if (!converter.Convert(hit.sequence, sequence)) {
        continue;
      }
      OpenMS::PeptideHit peptideHit;
      peptideHit.setRank(static_cast<OpenMS::UInt>(j + 1));
      peptideHit.setCharge(spectrum.charge);
      peptideHit.setScore(hit.score);
      peptideHit.setSequence(sequence);
      if (hit.proteinIndex >= 0 &&
          static_cast<std::size_t>(hit.proteinIndex) < search.proteinAccessions.size()) {
        const std::string& accession = search.proteinAccessions[hit.proteinIndex];
        if (mUsedProteins.insert(hit.proteinIndex).second) {
          OpenMS::ProteinHit proteinHit;
          proteinHit.setAccession(accession);
          mProteinHits.push_back(std::move(proteinHit));
        }
        OpenMS::PeptideEvidence evidence;
        evidence.setProteinAccession(accession);
        peptideHit.addPeptideEvidence(evidence);
      }
      hits.push_back(std::move(peptideHit));
    }
    // OpenMS drops identifications without hits and says so on standard output: leave them out.
    if (hits.empty()) {
      return;
    }
    OpenMS::PeptideIdentification identification;
    identification.setScoreType(kSearchEngine);
    identification.setHigherScoreBetter(false);
    identification.setRT(static_cast<double>(spectrum.retentionTime));
    identification.setMZ(static_cast<double>(spectrum.mz));
    identification.setHits(hits);
    mPeptides.push_back(std::move(identification));
  }

  // Writes the document into the file's temporary name. The single-file writer names the score
  // type of the protein identification; the per-combination writer leaves it empty. False, with
  // OpenMS's reason, when OpenMS refuses; a write that fails OpenMS does not report (the
  // caller's Finish finds it).
  bool Store(const QEL::cPendingFile& file,
             const OpenMS::ProteinIdentification::SearchParameters& parameters, bool setScoreType,
             std::string& refusal) const {
    std::vector<OpenMS::ProteinIdentification> proteins(1);
    OpenMS::ProteinIdentification& run = proteins.front();
    if (setScoreType) {
      run.setScoreType(kSearchEngine);
    }
    run.setHits(mProteinHits);
    run.setDateTime(OpenMS::DateTime::now());
    run.setHigherScoreBetter(false);
    run.setSearchEngine(kSearchEngine);
    run.setSearchEngineVersion(kSearchEngineVersion);
    run.setSearchParameters(parameters);
    try {
      OpenMS::IdXMLFile().store(file.TemporaryPath(), proteins, mPeptides, "");
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& exception) {
      refusal = exception.what();
      return false;
    }
    return true;
  }

 private:
  std::vector<OpenMS::ProteinHit> mProteinHits;
  std::set<int> mUsedProteins;
  std::vector<OpenMS::PeptideIdentification> mPeptides;
};

// The last text OpenMS writes into an idXML document: a file that does not end with it was cut
// short by a failed write.
constexpr std::string_view kDocumentEnd = "</IdXML>\n";

// Writes every file under a temporary name beside its path and checks it, and only then renames
// them over their names (or hands them to `outputs`, which does so with the run's other files):
// a run that fails leaves every old file whole and no new one half written. A failure ends the
// process with one line naming the file.
void StoreFiles(const std::vector<const cIdXMLFileContent*>& contents,
                const std::vector<std::string>& paths,
                const OpenMS::ProteinIdentification::SearchParameters& parameters,
                bool setScoreType, QEL::cPendingSet* outputs) {
  assert(contents.size() == paths.size());
  std::vector<QEL::cPendingFile> files;
  files.reserve(paths.size());
  const auto fail = [&files](const std::string& path, const std::string& reason) {
    const std::string line =
        QEL::Format("Could not write the idXML file '%s': %s", path.c_str(), reason.c_str());
    for (QEL::cPendingFile& file : files) {
      file.Discard();  // Fatal runs no destructor
    }
    QEL::Fatal(line);
  };
  for (std::size_t k = 0; k < paths.size(); ++k) {
    QEL::cPendingFile& file = files.emplace_back(paths[k]);
    if (!file.Create()) {
      fail(paths[k], file.Error());
    }
    bool stored = false;
    std::string refusal;
    try {
      stored = contents[k]->Store(file, parameters, setScoreType, refusal);
    } catch (const std::bad_alloc&) {
      for (QEL::cPendingFile& pending : files) {
        pending.Discard();
      }
      QEL::OutOfMemory(QEL::Format("OpenMS could not get the memory to write the idXML file '%s'.",
                                   paths[k].c_str()));
    }
    if (!stored) {
      fail(paths[k], "OpenMS refused it: " + refusal);
    }
    if (!file.Finish(kDocumentEnd)) {
      fail(paths[k], file.Error());
    }
  }
  for (QEL::cPendingFile& file : files) {
    if (outputs != nullptr) {
      outputs->Add(std::move(file), "Could not write the idXML file");
    } else if (!file.Publish()) {
      fail(file.Path(), file.Error());
    }
  }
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

std::vector<std::string> WriteIdXMLFile(const cIdXMLSearch& search) {
  assert(search.settings != nullptr);
  PrepareIdXMLWriting();
  cSequenceConverter converter(search);
  cIdXMLFileContent file;
  for (const cIdXMLSpectrum& spectrum : search.spectra) {
    file.AddSpectrum(spectrum, search, converter);
  }
  StoreFiles({&file}, {IdXMLPath(search.settings->indexDir.value, search.settings->mgfFile.value)},
             MakeSearchParameters(search), true, search.outputs);
  return converter.TakeWarnings();
}

std::vector<std::string> WriteIdXMLFiles(const cIdXMLSearch& search, int combinationCount) {
  assert(search.settings != nullptr);
  PrepareIdXMLWriting();
  const int fileCount = std::max(0, combinationCount) + 1;
  cSequenceConverter converter(search);
  std::vector<cIdXMLFileContent> files(static_cast<std::size_t>(fileCount));
  for (const cIdXMLSpectrum& spectrum : search.spectra) {
    // Slot indexes are never negative; the guard keeps a bad one inside the file list.
    const int file = ((spectrum.index % fileCount) + fileCount) % fileCount;
    files[static_cast<std::size_t>(file)].AddSpectrum(spectrum, search, converter);
  }
  std::vector<const cIdXMLFileContent*> contents;
  std::vector<std::string> paths;
  for (int k = 0; k < fileCount; ++k) {
    contents.push_back(&files[static_cast<std::size_t>(k)]);
    paths.push_back(IdXMLPath(search.settings->indexDir.value, search.settings->mgfFile.value, k));
  }
  StoreFiles(contents, paths, MakeSearchParameters(search), false, search.outputs);
  return converter.TakeWarnings();
}
