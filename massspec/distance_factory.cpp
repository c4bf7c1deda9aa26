/*
 * Builds distance objects from numeric ids: one switch constructs the mass-spectrometry distances
 * directly and leaves the remaining ids to the generic factory, so callers need only this entry
 * point.
 */
#include "massspec/distance_factory.h"

#include "distances/generic_distance_factory.h"
#include "massspec/ms_distance.h"

namespace QEL::Index {

std::unique_ptr<iDistance> cDistanceFactory::ConstructDistance(int id) {
  switch (id) {
    case kParameterizedHausdorffDistanceId:
      return std::make_unique<cParameterizedHausdorffDistance>();
    case kAngleDistanceId:
      return std::make_unique<cAngleDistance>();
    case kParameterizedHausdorffDistanceWithPrecursorId:
      return std::make_unique<cParameterizedHausdorffDistanceWithPrecursor>();
    case kAngleDistanceWithPrecursorId:
      return std::make_unique<cAngleDistanceWithPrecursor>();
    case kXTandemHyperscoreId:
      return std::make_unique<cXTandemHyperscore>();
    case kXTandemHyperscoreWithPrecursorId:
      return std::make_unique<cXTandemHyperscoreWithPrecursor>();
    case kSharedPeaksCountId:
      return std::make_unique<cSharedPeaksCount>();
    // The cases above win: a generic distance given one of their ids would be unreachable from
    // here. The generic result is returned unchanged, null included.
    default:
      return ConstructGenericDistance(id);
  }
}

}  // namespace QEL::Index
