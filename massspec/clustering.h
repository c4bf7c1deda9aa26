#pragma once

// Query clustering: spectra of one search job with agreeing precursor masses that lie within a
// distance threshold of one another are grouped, only each group's representative is searched,
// and the other members afterwards receive the representative's candidates re-scored against
// their own spectra.
//
// Settings read (the job's copy): precursorMassTolerance and precursorUnits (0: ppm of the
// larger mass, otherwise daltons), clustersThreshold, queryPhasePTMsEnabled, finalRank.
//
// Every time a member's spectrum is turned into a descriptor object for the clustering
// distance it takes the next id of the job's query-object counter, which the query phase goes
// on using afterwards. Distances are computed with that member (or the representative) as the
// first argument. Main thread only.

#include <cstdint>
#include <ostream>
#include <vector>

#include "foundation/array.h"
#include "foundation/distance.h"
#include "massspec/modification.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

// A member spectrum: the query-set slot of its base spectrum (i x V for spectrum i).
struct cClusterMember {
  std::int32_t mSlot = 0;
};

// The members of one cluster; the first one is the representative. A cluster emptied by a
// merge stays in the cluster array and is skipped by every operation.
using cSpectrumCluster = std::vector<cClusterMember>;

// One cluster per spectrum of the query set, cluster i holding slot i x V.
std::vector<cSpectrumCluster> MakeSpectrumClusters(const cQuerySet& querySet);

// One merge sweep: each non-empty cluster, in order, absorbs the nearest other cluster all of
// whose members agree with its representative's precursor mass and lie within the threshold of
// it (inclusive), when that nearest distance is below the threshold (strictly). Prints the
// cluster number every 1000 clusters and a line end to standard output.
void MergeClusters(cQuerySet& querySet, const spectrometrySettings& settings,
                   std::vector<cSpectrumCluster>& clusters, std::int32_t& ids,
                   QEL::Index::iDistance& distance);

// One rearrangement sweep: each member of each cluster moves to the end of the nearest other
// cluster it would be eligible for (as in MergeClusters) when that distance is below the
// threshold. Prints like MergeClusters.
void RearrangeClusters(cQuerySet& querySet, const spectrometrySettings& settings,
                       std::vector<cSpectrumCluster>& clusters, std::int32_t& ids,
                       QEL::Index::iDistance& distance);

// Puts each cluster's member of smallest eccentricity (its largest distance to another member;
// ties keep the earliest) first.
void ComputeClusterCentroids(cQuerySet& querySet, const spectrometrySettings& settings,
                             std::vector<cSpectrumCluster>& clusters, std::int32_t& ids,
                             QEL::Index::iDistance& distance);

// The number of clusters with more than n members.
int CountClusters(const std::vector<cSpectrumCluster>& clusters, std::size_t n);

// Sets aside (state 5) the spectra the query phase skips: the members after the representative
// of a cluster with more than b members, every member of a smaller non-empty one. With
// variant slots and queryPhasePTMsEnabled, a set-aside member's variant slots of combinations
// with fewer than two definitions get state 6. Returns the number of clusters with more than b
// members: the spectra that will be queried.
int MarkClusteredSpectra(cQuerySet& querySet, const spectrometrySettings& settings,
                         const std::vector<cSpectrumCluster>& clusters,
                         const QEL::cArray<cModificationTable>& combinations, std::size_t b);

// After the query phase: every member after the representative receives the representative's
// hits re-scored against its own spectrum (kept within finalRank) and the representative's
// state; with variant slots, combinations and queryPhasePTMsEnabled, likewise each variant slot
// of a combination with fewer than two definitions from the representative's slot.
void CopyClusterResults(cQuerySet& querySet, const spectrometrySettings& settings,
                        const std::vector<cSpectrumCluster>& clusters,
                        const QEL::cArray<cModificationTable>& combinations,
                        QEL::Index::iDistance& distance);

// The number of one-member clusters whose spectrum names a peptide of more than one character
// (the validation placeholder "N" does not count).
int CountMissedSingles(const cQuerySet& querySet, const std::vector<cSpectrumCluster>& clusters);

// The number of members of all clusters.
std::size_t SumClusterSizes(const std::vector<cSpectrumCluster>& clusters);

// For each cluster with more than n members one line: its size, " -", then " <slot>-<peptide>"
// per member.
void PrintClusters(const cQuerySet& querySet, const std::vector<cSpectrumCluster>& clusters,
                   std::size_t n, std::ostream& out);
