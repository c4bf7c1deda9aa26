#pragma once

#include <cstdint>
#include <vector>

#include "pmtree/pmtree.h"

class cFastaSource;
class spectrometrySettings;

// Program mode 2: turns the settings of one tree into a PM-tree open for searching.
//
// Prints "NM-TREE" and the node capacities; with `createOrSearch` non-zero creates
// "<indexDir>/<nmtreeFileName>.navi" (and .hdr, .piv, .pm1), fills it with every peptide of the
// source (serially, or by parallel bulk insertion with `enableParallelIndexing`), closes it and
// prints "Successfully created."; with `createOrSearch` 1 (and `gwt` 0) the process then ends
// with code 0. Otherwise the tree is opened read-only, its height and block count printed, the
// selected modifier set (`selectedModifier`) and the peptide count stored in the settings'
// `peptidesCount`.
//
// The distance is the mass-spectrometry distance of LP's `distanceType` (all trees of the
// front-end mode share it), initialised with this settings record, the source's residues and a
// fractional-power modifier of `distanceModifier`; the tree's index modifier is a
// fractional-power modifier of `toMetricModifierWeight` (precomputed with
// `usePrecomputedModifier`), its alternative modifiers one per weight: `weights` is the parsed
// modifier list of this settings record's `distanceType` (spectrometrySettings::ModifierList).
//
// Like the flat indexes' builders, a build removes the tree's build record first and writes it
// last, and a search-only run refuses a tree whose record differs from what this settings record
// and the database give (indexes/build_record.h).
//
// Every failure ends the process with a one-line message and exit code 1: unusable node
// settings, an unknown leaf-selection policy, a precomputed modifier without tables
// (`usePrecomputedModifier` with `precomputedModifierPrecision` <= 0), a directory or name that
// cannot hold the files, a record that differs or is missing, an index that cannot be opened
// ("Unable to open the index !"), query pivot counts above the pivot counts, a tree built from
// another database. An empty weight list is refused before any file is made with
// "error - cPMTreePoolManager::SetModifiers" and a second line naming the empty list's key.
//
// The caller constructs the tree (closed, with the process's node caches), the insertion policy
// and the metadata and keeps them, with the source and the settings, until the tree is closed.
// Runs on the main thread.
void CreateOrOpenNMTree(spectrometrySettings& settings, cFastaSource& source,
                        QEL::Index::PMTree::cPMTree* tree,
                        QEL::Index::PMTree::cPMTreeInsertConfig* config,
                        QEL::Index::PMTree::cPMTreeMetadata* metadata, std::uint64_t cacheBytes,
                        const std::vector<float>& weights);
