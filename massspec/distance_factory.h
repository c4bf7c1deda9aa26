#pragma once

#include <memory>

#include "foundation/distance.h"

namespace QEL::Index {

// Turns a numeric distance id into a new distance owned by the caller, with its construction
// defaults and no parameters: 13 to 19 are the seven mass-spectrometry distances (see
// GetMassSpecDistanceId), every other id is passed to ConstructGenericDistance. An id outside
// the table gives null without a message.
//
//   13 cParameterizedHausdorffDistance               14 cAngleDistance
//   15 cParameterizedHausdorffDistanceWithPrecursor  16 cAngleDistanceWithPrecursor
//   17 cXTandemHyperscore                            18 cXTandemHyperscoreWithPrecursor
//   19 cSharedPeaksCount
//
// Stateless; callable from any thread.
class cDistanceFactory {
 public:
  static std::unique_ptr<iDistance> ConstructDistance(int id);
};

}  // namespace QEL::Index
