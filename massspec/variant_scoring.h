#pragma once

// Scoring of a candidate peptide against a query slot that stands for a modification
// combination: every admissible placement of the combination's variable modifications on the
// peptide is tried, each as a theoretical spectrum with per-residue mass shifts, against the
// base spectrum of the slot's group; the nearest wins.
//
// Called by many query workers at once: each brings its own distance and label list; the
// combinations, the residue buffer and the fixed-modification tables are only read, and the
// evaluation ids come from one process-wide atomic counter.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"

// Ids of the objects of evaluation n (n from the process-wide counter, wrapping inside each
// range of 100000000 ids): the query 200000000 + n, the theoretical spectrum 300000000 + n.
inline constexpr std::int32_t kVariantQueryIdBase = 200000000;
inline constexpr std::int32_t kVariantSpectrumIdBase = 300000000;
inline constexpr std::int32_t kVariantIdRange = 100000000;

// The combination a query slot stands for: (index mod (combinations + 1)) - 1; -1 for none.
int GetSlotCombination(const cQuerySpectrum& spectrum, std::size_t combinationCount);

// The smallest distance, starting from 1.0, between the base spectrum of the spectrum's group
// and the admissible variants of the peptide for the spectrum's combination (the unmodified
// peptide alone for a slot without one). Each variant's theoretical spectrum (ion types as the
// distance uses for peptides, its precursor including the shifts) is the first argument of the
// distance. On equal distances the variant visited first wins: at every position, left to
// right, no modification, then the letter's, then the any-residue N-terminal, then the
// C-terminal one.
//
// bestLabels (may be null) receives one residue text per residue of the winner (the letter with
// its variable-modification label), and stays empty when nothing scores below 1.0; evaluations
// (may be null) grows by the number of variants evaluated. The peptide's offsets point into
// residues (the database's residueBuffer, or another buffer such as the HTML report's copy of a
// PEPTIDE text): its letters are read there, and the distance's residue buffer is set to it for
// the evaluations and restored afterwards.
double FindBestModifiedVariant(const cPeptide& peptide, const cQuerySet& querySet,
                               const cQuerySpectrum& spectrum, cMassSpecDistance& distance,
                               const char* residues, const spectrometrySettings& settings,
                               const QEL::cArray<cModificationTable>& combinations,
                               std::vector<std::string>* bestLabels, std::uint64_t* evaluations);
