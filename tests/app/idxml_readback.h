#pragma once

// Reading idXML files back with OpenMS itself, for the tests of what the program writes. Only
// test sources that check idXML include this header (OpenMS headers are heavy).

#include <string>
#include <vector>

#include <OpenMS/CHEMISTRY/AASequence.h>
#include <OpenMS/FORMAT/IdXMLFile.h>
#include <OpenMS/METADATA/PeptideEvidence.h>
#include <OpenMS/METADATA/PeptideIdentification.h>
#include <OpenMS/METADATA/ProteinIdentification.h>

namespace app_test {

struct cLoadedIdXML {
  std::vector<OpenMS::ProteinIdentification> proteins;
  std::vector<OpenMS::PeptideIdentification> peptides;
};

inline cLoadedIdXML LoadIdXML(const std::string& path) {
  cLoadedIdXML loaded;
  OpenMS::IdXMLFile().load(path, loaded.proteins, loaded.peptides);
  return loaded;
}

// One identification as a user compares them: RT, m/z and each hit's sequence, charge, score
// and proteins.
inline std::string Describe(const OpenMS::PeptideIdentification& identification) {
  std::string text = std::to_string(identification.getRT()) + " " +
                     std::to_string(identification.getMZ());
  for (const OpenMS::PeptideHit& hit : identification.getHits()) {
    text += " | " + hit.getSequence().toString() + " " + std::to_string(hit.getCharge()) + " " +
            std::to_string(hit.getScore());
    for (const OpenMS::String& accession : hit.extractProteinAccessionsSet()) {
      text += " " + accession;
    }
  }
  return text;
}

}  // namespace app_test
