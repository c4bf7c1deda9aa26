#pragma once

// The experiment modes (program modes 3 to 6): instead of searching, each analyses the metric
// space of the peptides that the FASTA source digests, read from its first peptide on (the
// source is rewound with LP, so object ids are positions), prints its result to standard output
// and ends the process with exit code 0.
//
// All settings come from LP. The distance is the one of `distanceType` (0 to 6; any other value
// ends with "No distance selected."), initialised with LP, the source's residue buffer,
// `distanceWeight` and the modifier each experiment names. Distances are computed on every core,
// on clones of that distance; the output keeps its order.

#include <vector>

#include "foundation/descriptor.h"
#include "massspec/settings.h"

class cFastaSource;

// Mode 6: the histogram of the peptides' [M+H]+ in precursorMaxPoints + 1 buckets of width
// pepMaxMass / precursorMaxPoints, then the number of peptides. precursorMaxPoints below 1, or a
// pepMaxMass that is not a positive number, is refused with a one-line message and exit code 1.
[[noreturn]] void RunPrecursorMassExperiment(cFastaSource& source);

// Mode 3: TriGen over the first sampleSize peptides (fewer in the database: "TriGen: Not enough
// objects." and exit code 1) with tripletCount triplets, anomalousFraction of them built on the
// closest pairs, for the tolerances 0.00 to 0.10 in steps of 0.01; the distance has no modifier
// and the only base tried is a fractional-power modifier. Negative counts are taken as 0.
[[noreturn]] void RunTriGenExperiment(cFastaSource& source, int sampleSize, int tripletCount,
                                      float anomalousFraction);

// Mode 5: the histogram, in 101 buckets of width 0.01, of the distances between every two of
// histogramRandomSet peptides drawn among the first histogramLoadObjects (raised to
// histogramRandomSet when smaller), the distance modified by a fractional power of weight
// distanceModifier; percentages with normalizeHistogram. Distances outside [0, 1.01) are counted
// in the first or the last bucket.
[[noreturn]] void RunHistogramExperiment(cFastaSource& source);

// Mode 4: the share of triples (ptolemaic 0) or quadruples (ptolemaic non-zero) of
// triangleRandomSet peptides, drawn among the first triangleLoadObjects (raised when smaller),
// that violate the triangle or the Ptolemaic inequality by more than triangleKappa, the distance
// modified as in mode 5. With storeBadTriangles the violating triangles go to
// wrongTrianglesFile; a file that cannot be written ends the process with exit code 1.
[[noreturn]] void RunTriangleTest(cFastaSource& source);

// Fills sample with wanted distinct peptides chosen uniformly (clock-seeded) among the first
// count objects of the source, in source order (count: the setting's value). A source that
// holds fewer objects than needed prints "Too many objects!" with the setting and the peptides
// there are, and ends the process with exit code 1. wanted above count is taken as count;
// negative numbers as 0.
void SampleObjects(cFastaSource& source, std::vector<QEL::Index::cDescriptorObject>& sample,
                   const intParameter& count, int wanted);
