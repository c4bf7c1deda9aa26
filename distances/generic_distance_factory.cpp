/*
 * Turns an integer id into a newly built distance object, handed back through the common iDistance
 * interface. One switch makes the whole choice: it keeps no registry and no state between calls,
 * so two calls with the same id give two separate objects.
 */
#include "distances/generic_distance_factory.h"

#include <cstdio>

#include "distances/dtw_distance.h"
#include "distances/earth_movers_distance.h"
#include "distances/hausdorff_distance.h"
#include "distances/levenshtein_distance.h"
#include "distances/matrix_distances.h"
#include "distances/multi_distance.h"
#include "distances/vector_distances.h"

namespace QEL::Index {

// Each concrete unique_ptr converts to the base pointer on return, so a class added here must
// derive publicly from iDistance.
std::unique_ptr<iDistance> ConstructGenericDistance(int id) {
  switch (id) {
    case 0:
      return std::make_unique<cLpDistance<int, double>>();
    case 1:
      return std::make_unique<cLpDistance<double, double>>();
    case 2:
      return std::make_unique<cLpDistance<float, double>>();
    case 3:
      // The k-median Hausdorff variants have no id in this switch.
      return std::make_unique<cHausdorffPolygonL2>();
    case 4:
      return std::make_unique<cHausdorffCloudL2>();
    case 5:
      return std::make_unique<cLevenshtein>();
    case 6:
      return std::make_unique<cDistanceFromDistanceMatrix<unsigned short>>();
    case 7:
      return std::make_unique<cDistanceFromDistanceMatrix<unsigned int>>();
    case 8:
      return std::make_unique<cDistanceFromDistanceMatrix<float>>();
    case 9:
      return std::make_unique<cDistanceFromDistanceMatrix<double>>();
    case 10:
      return std::make_unique<cQuadraticFormDistance<float>>();
    case 11:
      return std::make_unique<cSignatureQuadraticForm>();
    case 12:
      return std::make_unique<cEarthMoversDistance>();
    // The line goes to standard output before the object is built, so it appears even if
    // construction throws.
    case eDTWfloat:
      std::puts("[cDistanceFactory - ConstructDistance] eDTWfloat");
      return std::make_unique<cDTW<float, double>>();
    case eDTWint:
      std::puts("[cDistanceFactory - ConstructDistance] eDTWint");
      return std::make_unique<cDTW<int, double>>();
    // Element order differs between families, so an id can't be derived from the type: 200 is
    // float and 201 int, but 1000 is int and 1001 float.
    case 200:
      return std::make_unique<cJeffreyDivergence<float, double>>();
    case 201:
      return std::make_unique<cJeffreyDivergence<int, double>>();
    case 1000:
      return std::make_unique<cJaccardCoefficients<int, double>>();
    case 1001:
      return std::make_unique<cJaccardCoefficients<float, double>>();
    case 1002:
      return std::make_unique<cJaccardDistance<int, double>>();
    case 1003:
      return std::make_unique<cJaccardDistance<float, double>>();
    case 1500:
      return std::make_unique<cOrmundDistance<int>>();
    case 2001:
      return std::make_unique<cPelmorMultiDistance<int, double>>();
    // Gaps such as 102 and negative ids also land here, so callers must test the result before
    // using it.
    default:
      return nullptr;  // 13 to 19 belong to the mass-spectrometry layer
  }
}

}  // namespace QEL::Index
