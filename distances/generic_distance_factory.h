#pragma once

#include <memory>

#include "foundation/distance.h"

namespace QEL::Index {

// Factory ids of the two time-warping distances.
enum : int { eDTWfloat = 100, eDTWint = 101 };

// Constructs the generic distance of a factory id, with its construction defaults and without
// parameters; the caller owns it. The mass-spectrometry ids 13 to 19 and every id outside the
// table give null, silently: cDistanceFactory::ConstructDistance (massspec/) handles 13 to 19
// and passes every other id here.
//
//   0, 1, 2       cLpDistance<int>, <double>, <float>
//   3, 4          cHausdorffPolygonL2, cHausdorffCloudL2
//   5             cLevenshtein
//   6, 7, 8, 9    cDistanceFromDistanceMatrix<unsigned short>, <unsigned int>, <float>, <double>
//   10            cQuadraticFormDistance<float>
//   11            cSignatureQuadraticForm
//   12            cEarthMoversDistance
//   100, 101      cDTW<float>, cDTW<int> (each prints a line naming its id first)
//   200, 201      cJeffreyDivergence<float>, <int>
//   1000, 1001    cJaccardCoefficients<int>, <float>
//   1002, 1003    cJaccardDistance<int>, <float>
//   1500          cOrmundDistance<int>
//   2001          cPelmorMultiDistance<int>
//
// Stateless; callable from any thread.
std::unique_ptr<iDistance> ConstructGenericDistance(int id);

}  // namespace QEL::Index
