/*
 * Groups query spectra whose precursor masses agree and whose distances lie within a threshold,
 * then lets one member's results serve its whole cluster. Clusters start as singletons, are
 * changed by merge and rearrange sweeps, and are then ordered so that their most central member
 * stands first. Element 0 is the representative throughout: marking leaves it alone in large
 * enough clusters, and copying later reads its hits and state, so the order must not change
 * between those two steps. A sweep helper holds the masses and descriptors, and draws descriptor
 * ids from a counter owned by the caller, which runs on across sweeps. Emptied clusters stay in
 * the vector, so the functions skip or tolerate them.
 */
#include "massspec/clustering.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include "foundation/descriptor.h"
#include "massspec/spectrum.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::iDistance;

// Whether two precursor [M+H]+ agree: within precursorMassTolerance daltons, or with
// precursorUnits 0 within that many ppm of the larger mass (the tolerance in f32, the
// difference in f64).
bool MassesAgree(float reference, float other, const spectrometrySettings& settings) {
  const double difference =
      std::fabs(static_cast<double>(other) - static_cast<double>(reference));
  const float tolerance = settings.precursorMassTolerance.value;
  if (settings.precursorUnits.value != 0) {
    return difference <= static_cast<double>(tolerance);
  }
  // Worked example: masses 1000 and 1000.01 with a tolerance of 20 ppm give a window of about 0.02
  // Da, so a difference of about 0.01 agrees. Taking the larger mass makes the test symmetric in
  // its two arguments.
  const float window = std::max(reference, other) * tolerance * 1e-6f;
  return difference <= static_cast<double>(window);
}

// The distance work of one sweep: the precursor masses of the base spectra, computed once, and
// two reused descriptor objects, the first argument (representative or moving member) and the
// second.
class cClusterSweep {
 public:
  cClusterSweep(cQuerySet& querySet, const spectrometrySettings& settings, std::int32_t& ids,
                iDistance& distance)
      : mQuerySet(querySet),
        mSettings(settings),
        mIds(ids),
        mDistance(distance),
        mThreshold(static_cast<double>(settings.clustersThreshold.value)),
        mVariants(std::max(1, querySet.GetVariantsPerSpectrum())) {
    // The variant count is clamped to at least 1 because Mass divides by it. Masses are read from
    // the base slots only, i x V, which is where cluster members point.
    const int spectra = querySet.GetSpectraCount().first;
    mMasses.reserve(static_cast<std::size_t>(spectra));
    for (int i = 0; i < spectra; ++i) {
      mMasses.push_back(Spectrum(cClusterMember{i * mVariants}).ComputePrecursorMH());
    }
  }

  const cQuerySpectrum& Spectrum(cClusterMember member) const {
    return *mQuerySet.Peek(static_cast<std::uint32_t>(member.mSlot));
  }
  float Mass(cClusterMember member) const {
    // With 4 variants per spectrum, base slot 8 maps to mass 2.
    return mMasses[static_cast<std::size_t>(member.mSlot / mVariants)];
  }
  double Threshold() const { return mThreshold; }

  // Makes the member the first argument of the following distances.
  void SetFirst(cClusterMember member) { Describe(member, mFirst); }

  // The distance of the first argument to the member (a new descriptor).
  double DistanceTo(cClusterMember member) {
    // Overwrites the second descriptor only, so one SetFirst serves a whole run of distances.
    Describe(member, mSecond);
    return mDistance.Compute(mFirst, mSecond);
  }

  // Whether the first argument, of precursor mass `reference`, may join the cluster: every
  // member agrees in mass (tested before any distance) and lies within the threshold
  // (inclusive). When it may, distance receives its distance to the representative.
  bool IsEligible(const cSpectrumCluster& cluster, float reference, double& distance) {
    // A full pass over the masses comes first because it costs only comparisons, while each
    // distance needs a new descriptor. An empty cluster would pass both loops with distance 0, so
    // callers must filter it out.
    for (const cClusterMember member : cluster) {
      if (!MassesAgree(reference, Mass(member), mSettings)) {
        return false;
      }
    }
    double toRepresentative = 0.0;
    for (std::size_t l = 0; l < cluster.size(); ++l) {
      const double d = DistanceTo(cluster[l]);
      if (l == 0) {
        toRepresentative = d;
      }
      // Written as a negated comparison so that a NaN distance also rejects the cluster.
      if (!(d <= mThreshold)) {
        return false;
      }
    }
    // The distance to the representative takes a descriptor (and an id) of its own; it is the
    // value just computed for member 0.
    ++mIds;
    distance = toRepresentative;
    return true;
  }

  // The non-empty cluster other than `own` that the member is nearest to among those it is
  // eligible for (the first of equal distances), or -1. The member becomes the first argument.
  std::ptrdiff_t NearestEligible(cClusterMember member,
                                 const std::vector<cSpectrumCluster>& clusters, std::size_t own,
                                 double& bestDistance) {
    SetFirst(member);
    const float reference = Mass(member);
    std::ptrdiff_t best = -1;
    for (std::size_t j = 0; j < clusters.size(); ++j) {
      if (j == own || clusters[j].empty()) {
        continue;
      }
      double d = 0.0;
      // The strict comparison keeps the lowest cluster index on ties. bestDistance is written only
      // when a cluster is accepted, so it has meaning only if the result is not -1.
      if (IsEligible(clusters[j], reference, d) && (best < 0 || d < bestDistance)) {
        best = static_cast<std::ptrdiff_t>(j);
        bestDistance = d;
      }
    }
    return best;
  }

 private:
  void Describe(cClusterMember member, cDescriptorObject& object) {
    // The id advances with every descriptor built, so both arguments of a distance carry different
    // ids.
    Spectrum(member).ToDescriptor(object, mIds++);
  }

  cQuerySet& mQuerySet;
  const spectrometrySettings& mSettings;
  // A reference to the caller's counter: ids used in one sweep are not handed out again in the
  // next.
  std::int32_t& mIds;
  iDistance& mDistance;
  double mThreshold;
  int mVariants;
  std::vector<float> mMasses;  // by spectrum number (slot / V)
  cDescriptorObject mFirst;
  cDescriptorObject mSecond;
};

void PrintSweepProgress(std::size_t i) {
  if (i % 1000 == 0) {
    std::cout << i << " ";
  }
}

void EndSweep() { std::cout << std::endl; }

// The variant slots of a member that stand for combinations of fewer than two definitions, as
// (combination k, slot) pairs: slot member + k + 1.
template <typename Visit>
void ForSingleDefinitionVariants(const cQuerySet& querySet,
                                 const QEL::cArray<cModificationTable>& combinations,
                                 cClusterMember member, Visit visit) {
  const int variants = querySet.GetVariantsPerSpectrum();
  // The second condition keeps the slot inside the member's own group of V slots. With V = 3 and
  // five combinations only k = 0 and 1 are visited, slots member + 1 and member + 2; going further
  // would reach the next spectrum.
  for (std::size_t k = 0; k < combinations.Count() && static_cast<int>(k) + 1 < variants; ++k) {
    if (combinations[k].GetDefinitions().Count() < 2) {
      visit(static_cast<std::uint32_t>(member.mSlot) + static_cast<std::uint32_t>(k) + 1);
    }
  }
}

}  // namespace

// One cluster per spectrum, each holding its base slot: 3 spectra with 4 variants give slots 0, 4
// and 8.
std::vector<cSpectrumCluster> MakeSpectrumClusters(const cQuerySet& querySet) {
  const int variants = std::max(1, querySet.GetVariantsPerSpectrum());
  const int spectra = querySet.GetSpectraCount().first;
  std::vector<cSpectrumCluster> clusters(static_cast<std::size_t>(spectra));
  for (int i = 0; i < spectra; ++i) {
    clusters[static_cast<std::size_t>(i)].push_back(cClusterMember{i * variants});
  }
  return clusters;
}

void MergeClusters(cQuerySet& querySet, const spectrometrySettings& settings,
                   std::vector<cSpectrumCluster>& clusters, std::int32_t& ids,
                   iDistance& distance) {
  cClusterSweep sweep(querySet, settings, ids, distance);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    PrintSweepProgress(i);
    if (clusters[i].empty()) {
      continue;
    }
    double bestDistance = 0.0;
    // Only the representative of cluster i is tested against the members of the others; the
    // remaining members of i are not compared. Cluster i absorbs at most one cluster per sweep, so
    // repeated sweeps can merge further.
    const std::ptrdiff_t best = sweep.NearestEligible(clusters[i].front(), clusters, i,
                                                      bestDistance);
    // Strict here although eligibility is inclusive: a representative distance exactly at the
    // threshold does not merge.
    if (best >= 0 && bestDistance < sweep.Threshold()) {
      cSpectrumCluster& absorbed = clusters[static_cast<std::size_t>(best)];
      // Appending keeps the representative of i in front. The absorbed cluster is cleared, not
      // erased, so that indexes stay valid during the loop; its former representative becomes an
      // ordinary member.
      clusters[i].insert(clusters[i].end(), absorbed.begin(), absorbed.end());
      absorbed.clear();
    }
  }
  EndSweep();
}

void RearrangeClusters(cQuerySet& querySet, const spectrometrySettings& settings,
                       std::vector<cSpectrumCluster>& clusters, std::int32_t& ids,
                       iDistance& distance) {
  cClusterSweep sweep(querySet, settings, ids, distance);
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    PrintSweepProgress(c);
    std::size_t k = 0;
    while (k < clusters[c].size()) {
      const cClusterMember member = clusters[c][k];
      double bestDistance = 0.0;
      const std::ptrdiff_t best = sweep.NearestEligible(member, clusters, c, bestDistance);
      if (best >= 0 && bestDistance < sweep.Threshold()) {
        // A member moved to a later cluster is examined again when the sweep gets there; one moved
        // to an earlier cluster is not.
        clusters[static_cast<std::size_t>(best)].push_back(member);
        // The erase shifts the next member into position k, so k must not advance. Moving position
        // 0 makes the following member the representative, and moving the last one leaves the
        // cluster empty.
        clusters[c].erase(clusters[c].begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
  }
  EndSweep();
}

// Puts first the member whose largest distance to any other member is smallest. With distances 0-1
// = 0.2, 0-2 = 0.5 and 1-2 = 0.3 the largest are 0.5, 0.3 and 0.5, so member 1 is chosen. On ties
// the earlier member wins.
void ComputeClusterCentroids(cQuerySet& querySet, const spectrometrySettings& settings,
                             std::vector<cSpectrumCluster>& clusters, std::int32_t& ids,
                             iDistance& distance) {
  cClusterSweep sweep(querySet, settings, ids, distance);
  for (cSpectrumCluster& cluster : clusters) {
    if (cluster.size() < 2) {
      continue;
    }
    std::size_t central = 0;
    double smallest = 0.0;
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      sweep.SetFirst(cluster[k]);
      // Starts below every distance, so the first one always replaces it; the size check above
      // guarantees that there is one.
      double eccentricity = -std::numeric_limits<double>::infinity();
      for (std::size_t l = 0; l < cluster.size(); ++l) {
        if (l != k) {
          eccentricity = std::max(eccentricity, sweep.DistanceTo(cluster[l]));
        }
      }
      if (k == 0 || eccentricity < smallest) {
        central = k;
        smallest = eccentricity;
      }
    }
    std::swap(cluster[0], cluster[central]);
  }
}

// Counts clusters strictly larger than n, so n = 0 counts the non-empty ones.
int CountClusters(const std::vector<cSpectrumCluster>& clusters, std::size_t n) {
  return static_cast<int>(std::count_if(clusters.begin(), clusters.end(),
                                        [n](const cSpectrumCluster& c) { return c.size() > n; }));
}

int MarkClusteredSpectra(cQuerySet& querySet, const spectrometrySettings& settings,
                         const std::vector<cSpectrumCluster>& clusters,
                         const QEL::cArray<cModificationTable>& combinations, std::size_t b) {
  const bool variantsQueried =
      querySet.GetVariantsPerSpectrum() > 1 && settings.queryPhasePTMsEnabled.value != 0;
  int queried = 0;
  for (const cSpectrumCluster& cluster : clusters) {
    if (cluster.empty()) {
      continue;
    }
    // A cluster larger than b keeps its representative unmarked and is counted; in a smaller one
    // the representative is marked too. With b = 1, a cluster of three has two members marked, and
    // a singleton is marked whole and not counted.
    std::size_t first = 0;
    if (cluster.size() > b) {
      ++queried;
      first = 1;
    }
    for (std::size_t p = first; p < cluster.size(); ++p) {
      querySet.Get(static_cast<std::uint32_t>(cluster[p].mSlot))->SetState(5);
      if (variantsQueried) {
        ForSingleDefinitionVariants(querySet, combinations, cluster[p], [&](std::uint32_t slot) {
          querySet.Get(slot)->SetState(6);
        });
      }
    }
  }
  return queried;
}

void CopyClusterResults(cQuerySet& querySet, const spectrometrySettings& settings,
                        const std::vector<cSpectrumCluster>& clusters,
                        const QEL::cArray<cModificationTable>& combinations,
                        iDistance& distance) {
  const float threshold = settings.finalRank.value;
  const bool variantsQueried = querySet.GetVariantsPerSpectrum() > 1 &&
                               combinations.Count() > 0 &&
                               settings.queryPhasePTMsEnabled.value != 0;
  const auto copy = [&](std::uint32_t memberSlot, std::uint32_t representativeSlot) {
    cQuerySpectrum* member = querySet.Get(memberSlot);
    const cQuerySpectrum* representative = querySet.Get(representativeSlot);
    // The hits are taken over before the state, and both come from the representative, which is
    // only read.
    member->RescoreHits(*representative, distance, threshold);
    member->SetState(representative->GetState());
  };
  for (const cSpectrumCluster& cluster : clusters) {
    for (std::size_t p = 1; p < cluster.size(); ++p) {
      const auto memberSlot = static_cast<std::uint32_t>(cluster[p].mSlot);
      const auto representativeSlot = static_cast<std::uint32_t>(cluster[0].mSlot);
      copy(memberSlot, representativeSlot);
      if (variantsQueried) {
        ForSingleDefinitionVariants(querySet, combinations, cluster[p], [&](std::uint32_t slot) {
          // Pairs variants by their offset from the base slot: with member slot 8 and
          // representative slot 20, variant slot 9 takes its results from slot 21.
          copy(slot, representativeSlot + (slot - memberSlot));
        });
      }
    }
  }
}

int CountMissedSingles(const cQuerySet& querySet, const std::vector<cSpectrumCluster>& clusters) {
  int missed = 0;
  for (const cSpectrumCluster& cluster : clusters) {
    // Only a peptide string longer than one character counts, so an empty or one-character one is
    // passed over.
    if (cluster.size() == 1 &&
        querySet.Peek(static_cast<std::uint32_t>(cluster[0].mSlot))->GetPeptide().size() > 1) {
      ++missed;
    }
  }
  return missed;
}

// Merging and rearranging only move members, so this sum stays equal to the number of spectra that
// the clusters were built from.
std::size_t SumClusterSizes(const std::vector<cSpectrumCluster>& clusters) {
  std::size_t members = 0;
  for (const cSpectrumCluster& cluster : clusters) {
    members += cluster.size();
  }
  return members;
}

void PrintClusters(const cQuerySet& querySet, const std::vector<cSpectrumCluster>& clusters,
                   std::size_t n, std::ostream& out) {
  for (const cSpectrumCluster& cluster : clusters) {
    if (cluster.size() <= n) {
      continue;
    }
    // A line reads like "2 - 0-AAK 4-AAR": the size, then slot and peptide of each member,
    // representative first.
    out << cluster.size() << " -";
    for (const cClusterMember member : cluster) {
      out << " " << member.mSlot << "-"
          << querySet.Peek(static_cast<std::uint32_t>(member.mSlot))->GetPeptide();
    }
    out << "\n";
  }
}
