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

}  // namespace app_test
