#pragma once

// One behavioural harness for every index kind: the same small peptide database, the same
// spectrum queries and the same cheap distance, answered by the index and by a brute-force scan
// written from the rules, compared item for item; again after close and reopen; from many
// threads at once. An index kind joins by writing an adapter (see cSeqIndexAdapter in
// seq_index_harness_test.cpp) and instantiating the two suites:
//
//   using MyKinds = ::testing::Types<cMyAdapter>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyKind, IndexHarness, MyKinds);
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyKindConcurrency, IndexHarnessConcurrency, MyKinds);
// (ctest names typed tests by the prefix: "Concurrency" in it runs them under ThreadSanitizer)
//
// An adapter provides:
//   static constexpr index_harness::eScanRule kRule;  which candidates the kind measures
//   static constexpr bool kExactTies;   results equal the scan's item for item (ties included);
//                                       otherwise equal distances and, inside each run of equal
//                                       distances that the list holds whole, the same ids
//                                       (the repeats of the nearest in front aside)
//   static constexpr bool kPrunes;      evaluates fewer distances than the scan
//   static constexpr bool kReturnsCount;  optional, true when absent: the queries return the
//                                       number of distances they computed (otherwise 0, the
//                                       metadata counter alone counting them)
//   static constexpr bool kParallelSearch;  offers ParallelkNN / ParallelRange
//   cAdapter(const std::string& directory, const index_harness::cPeptideDatabase& database);
//   void Build(const std::vector<cDescriptorObject>& objects, const iDistance& distance);
//   void Reopen();                       close, then open again from the files
//   cSimilarityIndex& Index();
//   cSimilarityIndexMetadata& Metadata();
//   std::uint32_t ParallelkNN(query, k, result, threads);    when kParallelSearch
//   std::uint32_t ParallelRange(query, result, threads, radius);
// and may provide:
//   using cDistance = ...;              the distance of the comparisons (cHarnessDistance when
//                                       absent); a metric index takes cHarnessMetricDistance
//   static constexpr bool kMeasuresRoutingObjects;  a tree: one query may also measure the
//                                       copies of objects in its inner nodes, so only the total
//                                       over all range queries must stay below the scan's
// Small blocks and a cache of a few blocks make every query cross block and cache boundaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"
#include "foundation/results.h"
#include "massspec/fasta_source.h"
#include "massspec/peptide.h"
#include "massspec/residue_masses.h"
#include "indexes/result_checks.h"
#include "massspec/settings.h"
#include "support/temp_dir.h"

namespace index_harness {

using QEL::cByteArray;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultHeap;
using QEL::Index::cResultItem;
using QEL::Index::cResultList;
using QEL::Index::cSimilarityIndex;
using QEL::Index::cSimilarityIndexMetadata;
using QEL::Index::iDescriptorObjectSource;
using QEL::Index::iDistance;

// A generator that gives the same numbers on every platform.
class cLcg {
 public:
  explicit cLcg(std::uint64_t seed) : mState(seed) {}
  std::uint32_t Next() {
    mState = mState * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(mState >> 33);
  }
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }

 private:
  std::uint64_t mState;
};

// Tryptic proteins of random residues, as FASTA text.
inline std::string MakeFasta(int proteins, int length, std::uint64_t seed) {
  static constexpr char kLetters[] = "ACDEFGHIKLMNPQRSTVWYKR";
  cLcg random(seed);
  std::string fasta;
  for (int p = 0; p < proteins; ++p) {
    fasta += ">prot" + std::to_string(p) + " test protein\n";
    for (int i = 0; i < length; ++i) {
      fasta += kLetters[random.Below(22)];
      if (i % 60 == 59) {
        fasta += '\n';
      }
    }
    fasta += '\n';
  }
  return fasta;
}

// Loads FASTA text into the source (its messages silenced), protein array 0 attached without
// recording peptides.
inline void LoadDatabase(cFastaSource& source, spectrometrySettings& settings,
                         const std::string& fasta) {
  std::istringstream in(fasta);
  testing::internal::CaptureStdout();
  source.Load(&settings, in, 10000);
  testing::internal::GetCapturedStdout();
  source.SetProteins(proteinArrays[0].data(), false);
}

// The number of peptides one pass of the source hands out; leaves the source rewound.
inline std::uint32_t DigestedPeptides(cFastaSource& source, spectrometrySettings& settings) {
  std::uint32_t count = 0;
  source.Rewind(&settings);
  cDescriptorObject object;
  object.Resize(16);
  for (source.GetNext(&object); !source.mEndOfSource; source.GetNext(&object)) {
    ++count;
  }
  source.Rewind(&settings);
  return count;
}

inline std::uint64_t ReadUInt64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

// A protein-like residue text and peptide ranges in it, stored in this order with ids 0, 1, ...
// Some ranges repeat an earlier one, so masses and distances tie.
class cPeptideDatabase {
 public:
  explicit cPeptideDatabase(std::size_t peptideCount = 301, std::uint64_t seed = 7) {
    static constexpr char kLetters[] = "ACDEFGHIKLMNPQRSTVWY";
    cLcg random(seed);
    for (int i = 0; i < 5000; ++i) {
      mResidues += kLetters[random.Below(20)];
    }
    for (std::size_t i = 0; i < peptideCount; ++i) {
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
      if (i >= 10 && random.Below(8) == 0) {
        const cDescriptorObject& earlier = mPeptides[random.Below(static_cast<std::uint32_t>(i))];
        begin = ReadUInt64(earlier.Data());
        end = ReadUInt64(earlier.Data() + 8);
      } else {
        const std::uint32_t length = 6 + random.Below(12);
        begin = random.Below(static_cast<std::uint32_t>(mResidues.size() - length));
        end = begin + length - 1;
      }
      cDescriptorObject peptide;
      peptide.SetId(static_cast<std::int32_t>(i));
      WritePeptidePayload(peptide, begin, end);
      mPeptides.push_back(peptide);
    }
  }

  const std::string& Residues() const { return mResidues; }
  const std::vector<cDescriptorObject>& Peptides() const { return mPeptides; }
  double Mass(std::size_t i) const {
    const std::uint8_t* payload = mPeptides[i].Data();
    return PeptideMass(mResidues.c_str(), ReadUInt64(payload), ReadUInt64(payload + 8));
  }

 private:
  std::string mResidues;
  std::vector<cDescriptorObject> mPeptides;
};

// Points residueBuffer at the residues and LP at settings of its own (no fixed modifications)
// for the life of the scope.
class cSearchScope {
 public:
  explicit cSearchScope(const std::string& residues)
      : mSavedResidues(residueBuffer), mSavedSettings(LP) {
    residueBuffer = residues.c_str();
    LP = &mSettings;
    ClearFixedModifications();
    SetWindow(1, 25.0f);
  }
  ~cSearchScope() {
    residueBuffer = mSavedResidues;
    LP = mSavedSettings;
    ClearFixedModifications();
  }
  cSearchScope(const cSearchScope&) = delete;
  cSearchScope& operator=(const cSearchScope&) = delete;

  // precursorUnits (0: ppm, otherwise Da) and precursorMassTolerance.
  void SetWindow(int units, float tolerance) {
    mSettings.precursorUnits.value = units;
    mSettings.precursorMassTolerance.value = tolerance;
  }
  spectrometrySettings& Settings() { return mSettings; }

 private:
  static void ClearFixedModifications() {
    for (int i = 0; i < kLetterTableSize; ++i) {
      fixedModificationMass[i] = 0.0f;
      fixedModificationLabel[i].clear();
    }
  }

  spectrometrySettings mSettings;
  const char* mSavedResidues;
  spectrometrySettings* mSavedSettings;
};

// The precursor windows every comparison runs under: in daltons, and in ppm (2 %, wide enough
// for several of the database's peptides).
struct cWindowCase {
  const char* mName;
  int mUnits;
  float mTolerance;
};
inline const std::vector<cWindowCase>& WindowCases() {
  static const std::vector<cWindowCase> cases = {{"25 Da", 1, 25.0f}, {"20000 ppm", 0, 20000.0f}};
  return cases;
}

// The parts of a test distance that do not measure: accepts the peptide indexes' objects, has
// no parameters.
class cTestDistanceBase : public iDistance {
 public:
  bool IsCompatible(const cDescriptorMetadata* metadata) const override {
    return metadata != nullptr && metadata->mObjectPersistentSize == 20;
  }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(cByteArray* buffer) override { (void)buffer; }
  void SaveParameters(cByteArray* buffer) const override { (void)buffer; }

 protected:
  cTestDistanceBase() = default;
  cTestDistanceBase(const cTestDistanceBase&) = default;
};

// A cheap, deterministic metric between a spectrum or a peptide (the first argument) and a
// peptide: each payload hashes to a point 0 .. 8 on a line and the distance is their gap / 8,
// so the values are 0, 1/8, ..., 1 and many distances tie. It satisfies the triangle
// inequality, so the bounds of the pruning index kinds hold. Every clone counts its evaluations
// in one counter, and notes arguments of the wrong kinds (a spectrum as the second).
class cHarnessDistance final : public cTestDistanceBase {
 public:
  struct cCounters {
    std::atomic<std::uint64_t> mEvaluations{0};
    std::atomic<std::uint64_t> mMisuses{0};
  };

  cHarnessDistance() : mCounters(std::make_shared<cCounters>()) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    mCounters->mEvaluations.fetch_add(1, std::memory_order_relaxed);
    const bool spectrum = a.Size() >= 20 && a.Size() % 8 == 4;
    if ((!spectrum && a.Size() != 16) || b.Size() != 16) {
      mCounters->mMisuses.fetch_add(1, std::memory_order_relaxed);
      return 1.0;
    }
    const double gap = static_cast<double>(Point(a)) - static_cast<double>(Point(b));
    return std::fabs(gap) / 8.0;
  }
  std::unique_ptr<iDistance> Clone() const override {
    return std::unique_ptr<iDistance>(new cHarnessDistance(*this));
  }

  std::uint64_t Evaluations() const { return mCounters->mEvaluations.load(); }
  std::uint64_t Misuses() const { return mCounters->mMisuses.load(); }

 private:
  cHarnessDistance(const cHarnessDistance& other) = default;
  static std::uint64_t Point(const cDescriptorObject& object) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (std::size_t i = 0; i < object.Size(); ++i) {
      hash = (hash ^ object.Data()[i]) * 1099511628211ULL;
    }
    return (hash >> 29) % 9;
  }
  std::shared_ptr<cCounters> mCounters;
};

// A metric for the metric indexes: every object is a point, a peptide (P - 4 = 16 bytes) at
// (its [M+H]+ in steps of 8 Da, its length x 4), a spectrum at (its precursor in steps of 8 Da,
// its peak count x 4); the distance is the L1 distance of the points divided by 64 and cut at 1
// (min(1, d) keeps the triangle inequality). Integer points make many distances tie. Counted as
// cHarnessDistance counts; it accepts both kinds in either order.
class cHarnessMetricDistance final : public cTestDistanceBase {
 public:
  // divisor: what the L1 distance is divided by; one that is no power of two makes most
  // distances round, as real distances do.
  explicit cHarnessMetricDistance(double divisor = 64.0)
      : mCounters(std::make_shared<cHarnessDistance::cCounters>()), mDivisor(divisor) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    mCounters->mEvaluations.fetch_add(1, std::memory_order_relaxed);
    double ax = 0.0;
    double ay = 0.0;
    double bx = 0.0;
    double by = 0.0;
    if (!Point(a, ax, ay) || !Point(b, bx, by)) {
      mCounters->mMisuses.fetch_add(1, std::memory_order_relaxed);
      return 1.0;
    }
    return std::min(1.0, (std::fabs(ax - bx) + std::fabs(ay - by)) / mDivisor);
  }
  std::unique_ptr<iDistance> Clone() const override {
    return std::unique_ptr<iDistance>(new cHarnessMetricDistance(*this));
  }

  std::uint64_t Evaluations() const { return mCounters->mEvaluations.load(); }
  std::uint64_t Misuses() const { return mCounters->mMisuses.load(); }

 private:
  cHarnessMetricDistance(const cHarnessMetricDistance& other) = default;

  static bool Point(const cDescriptorObject& object, double& x, double& y);

  std::shared_ptr<cHarnessDistance::cCounters> mCounters;
  double mDivisor;
};

// A spectrum payload: n masses, n intensities, then the precursor [M+H]+, all float.
inline cDescriptorObject MakeSpectrum(std::int32_t id, const std::vector<float>& masses,
                                      float precursor) {
  cByteArray bytes;
  for (const float mass : masses) {
    bytes.WriteFloat(mass);
  }
  for (std::size_t i = 0; i < masses.size(); ++i) {
    bytes.WriteFloat(10.0f + static_cast<float>(i));
  }
  bytes.WriteFloat(precursor);
  return cDescriptorObject(id, bytes.Data(), static_cast<std::uint32_t>(bytes.Size()));
}

// Queries at the masses of stored peptides (some shifted inside the windows), one between
// them, and one far below every peptide (the sequential file measures nothing for it).
inline std::vector<cDescriptorObject> MakeQueries(const cPeptideDatabase& database) {
  std::vector<cDescriptorObject> queries;
  const std::size_t n = database.Peptides().size();
  for (std::size_t q = 0; q < 12; ++q) {
    const double mass = database.Mass((q * 37 + 5) % n);
    const float shift = static_cast<float>(q % 3) * 4.0f - 4.0f;
    queries.push_back(MakeSpectrum(500000000 + static_cast<std::int32_t>(q),
                                   {100.0f + q, 250.5f, 400.25f + 2 * q},
                                   static_cast<float>(mass) + shift));
  }
  queries.push_back(MakeSpectrum(500000100, {120.0f, 300.0f}, 50.0f));
  return queries;
}

// Which stored objects a kind measures for a query.
enum class eScanRule {
  // Every object.
  kEveryObject,
  // The sequential file's rule: objects whose [M+H]+ lies in the precursor window of LP
  // (inclusive; ppm of the larger mass in single precision).
  kPrecursorWindow,
};

inline bool InWindow(float queryMass, double peptideMass) {
  const float tolerance = LP->precursorMassTolerance.value;
  double allowed = tolerance;
  if (LP->precursorUnits.value == 0) {
    const float larger = std::max(queryMass, static_cast<float>(peptideMass));
    allowed = static_cast<float>(tolerance * larger * 1e-6f);
  }
  return std::fabs(static_cast<double>(queryMass) - peptideMass) <= allowed;
}

inline float PrecursorOf(const cDescriptorObject& spectrum) {
  float mass = 0.0f;
  std::memcpy(&mass, spectrum.Data() + spectrum.Size() - 4, 4);
  return mass;
}

inline bool cHarnessMetricDistance::Point(const cDescriptorObject& object, double& x, double& y) {
  if (object.Size() == 16) {
    const std::uint64_t begin = ReadUInt64(object.Data());
    const std::uint64_t end = ReadUInt64(object.Data() + 8);
    x = std::floor(PeptideMass(residueBuffer, begin, end) / 8.0);
    y = 4.0 * static_cast<double>(end - begin + 1);
    return true;
  }
  if (object.Size() >= 12 && object.Size() % 8 == 4) {
    x = std::floor(PrecursorOf(object) / 8.0f);
    y = 4.0 * static_cast<double>((object.Size() - 4) / 8);
    return true;
  }
  return false;
}

inline bool Measured(eScanRule rule, const cPeptideDatabase& database, std::size_t i,
                     float queryMass) {
  return rule == eScanRule::kEveryObject || InWindow(queryMass, database.Mass(i));
}

inline cResultItem ItemOf(const cDescriptorObject& object, double distance) {
  cResultItem item;
  item.mObjectId = object.Id();
  item.mDistance = distance;
  item.mObject.assign(object.Data(), object.Data() + object.Size());
  return item;
}

struct cReference {
  cResultList mList;
  std::uint32_t mComputed = 0;
};

// The k nearest as the system orders them: every measured object, in stored order, offered to
// a max-heap of limit k (a later object never displaces an equal one), popped from the back;
// with fewer than k measured the front positions repeat the nearest; nothing measured (or k 0)
// gives an empty list.
inline cReference BruteForcekNN(const cPeptideDatabase& database, const cDescriptorObject& query,
                                std::uint32_t k, iDistance& distance, eScanRule rule,
                                std::size_t objectCount) {
  cReference reference;
  if (k == 0) {
    return reference;
  }
  cResultHeap heap(false, k);
  const float queryMass = PrecursorOf(query);
  for (std::size_t i = 0; i < objectCount; ++i) {
    if (!Measured(rule, database, i, queryMass)) {
      continue;
    }
    const cDescriptorObject& peptide = database.Peptides()[i];
    ++reference.mComputed;
    heap.Add(ItemOf(peptide, distance.Compute(query, peptide)));
  }
  if (heap.Empty()) {
    return reference;
  }
  reference.mList.Resize(k, false);
  reference.mList.SetCount(k);
  std::size_t position = k;
  while (!heap.Empty()) {
    reference.mList[--position] = heap.Pop();
  }
  for (std::size_t i = 0; i < position; ++i) {
    reference.mList[i] = reference.mList[position];
  }
  return reference;
}

// Every measured object within radius (inclusive), ascending by distance, ties in stored order.
inline cReference BruteForceRange(const cPeptideDatabase& database, const cDescriptorObject& query,
                                  double radius, iDistance& distance, eScanRule rule,
                                  std::size_t objectCount) {
  cReference reference;
  std::vector<cResultItem> hits;
  const float queryMass = PrecursorOf(query);
  for (std::size_t i = 0; i < objectCount; ++i) {
    if (!Measured(rule, database, i, queryMass)) {
      continue;
    }
    const cDescriptorObject& peptide = database.Peptides()[i];
    ++reference.mComputed;
    const double d = distance.Compute(query, peptide);
    if (d <= radius) {
      hits.push_back(ItemOf(peptide, d));
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const cResultItem& a, const cResultItem& b) {
    return a.mDistance < b.mDistance;
  });
  reference.mList.Resize(hits.size(), false);
  reference.mList.SetCount(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    reference.mList[i] = hits[i];
  }
  return reference;
}


// The ks and radii every comparison covers: a single neighbour, small and medium k, more than
// the index holds; radii from 0 (only exact ties with 0) to everything.
inline std::vector<std::uint32_t> Ks(std::size_t objectCount) {
  return {0, 1, 2, 5, 17, static_cast<std::uint32_t>(objectCount) + 3};
}
inline const std::vector<double>& Radii() {
  static const std::vector<double> radii = {0.0, 0.25, 0.5, 0.875, 1.0};
  return radii;
}

// The adapter's optional members (see the top).
template <typename Adapter, typename = void>
struct cDistanceOf {
  using Type = cHarnessDistance;
};
template <typename Adapter, typename = void>
struct cHasSearch : std::false_type {};
template <typename Adapter>
struct cHasSearch<Adapter, std::void_t<decltype(&Adapter::Search)>> : std::true_type {};
template <typename Adapter>
struct cDistanceOf<Adapter, std::void_t<typename Adapter::cDistance>> {
  using Type = typename Adapter::cDistance;
};
template <typename Adapter, typename = void>
struct cMeasuresRoutingObjects : std::false_type {};
template <typename Adapter>
struct cMeasuresRoutingObjects<Adapter, std::void_t<decltype(Adapter::kMeasuresRoutingObjects)>>
    : std::bool_constant<Adapter::kMeasuresRoutingObjects> {};
// Whether the adapter's index kind returns its distance computations from the queries.
template <typename Adapter, typename = void>
struct cReturnsCount : std::true_type {};
template <typename Adapter>
struct cReturnsCount<Adapter, std::void_t<decltype(Adapter::kReturnsCount)>>
    : std::bool_constant<Adapter::kReturnsCount> {};

// The built index with its database, scope, queries and distance.
template <typename Adapter>
class IndexHarnessBase : public ::testing::Test {
 protected:
  IndexHarnessBase()
      : mScope(mDatabase.Residues()),
        mAdapter(mDirectory.Path(), mDatabase),
        mQueries(MakeQueries(mDatabase)) {}

  void Build() { Build(mDatabase.Peptides().size()); }
  void Build(std::size_t count) {
    mObjectCount = count;
    const std::vector<cDescriptorObject> objects(mDatabase.Peptides().begin(),
                                                 mDatabase.Peptides().begin() + count);
    mAdapter.Build(objects, mDistance);
  }

  cReference ReferencekNN(const cDescriptorObject& query, std::uint32_t k) {
    return BruteForcekNN(mDatabase, query, k, mReferenceDistance, Adapter::kRule, mObjectCount);
  }
  cReference ReferenceRange(const cDescriptorObject& query, double radius) {
    return BruteForceRange(mDatabase, query, radius, mReferenceDistance, Adapter::kRule,
                           mObjectCount);
  }

  // Runs one query and returns the distances it computed as the metadata counter counts
  // them, checked against the distance's own count and the count the query returns.
  template <typename Call>
  std::uint64_t Counted(Call call) {
    const std::uint64_t counterBefore = mAdapter.Metadata().DistanceComputations();
    const std::uint64_t evaluationsBefore = mDistance.Evaluations();
    const std::uint32_t returned = call();
    const std::uint64_t computed = mAdapter.Metadata().DistanceComputations() - counterBefore;
    EXPECT_EQ(mDistance.Evaluations() - evaluationsBefore, computed);
    EXPECT_EQ(returned, cReturnsCount<Adapter>::value ? computed : 0u);
    return computed;
  }

  cPeptideDatabase mDatabase;
  cSearchScope mScope;
  test_support::cTempDir mDirectory;
  Adapter mAdapter;
  std::vector<cDescriptorObject> mQueries;
  typename cDistanceOf<Adapter>::Type mDistance;           // the index's (clones share counters)
  typename cDistanceOf<Adapter>::Type mReferenceDistance;  // the scan's, counted apart
  std::size_t mObjectCount = 0;
};

template <typename Adapter>
class IndexHarness : public IndexHarnessBase<Adapter> {};
TYPED_TEST_SUITE_P(IndexHarness);

TYPED_TEST_P(IndexHarness, kNNMatchesBruteForce) {
  this->Build();
  std::uint64_t computed = 0;
  std::uint64_t scanned = 0;
  for (const cWindowCase& window : WindowCases()) {
    SCOPED_TRACE(window.mName);
    this->mScope.SetWindow(window.mUnits, window.mTolerance);
    for (const std::uint32_t k : Ks(this->mObjectCount)) {
      for (const cDescriptorObject& query : this->mQueries) {
        SCOPED_TRACE("k " + std::to_string(k) + ", query " + std::to_string(query.Id()));
        cResultList result;
        computed +=
            this->Counted([&] { return this->mAdapter.Index().kNNQuery(&query, k, &result); });
        const cReference reference = this->ReferencekNN(query, k);
        scanned += reference.mComputed;
        ExpectSameResults(result, reference.mList, TypeParam::kExactTies);
      }
    }
  }
  if (TypeParam::kPrunes) {
    EXPECT_LT(computed, scanned);
  } else {
    EXPECT_EQ(computed, scanned);
  }
  EXPECT_EQ(this->mDistance.Misuses(), 0u) << "the distance got its arguments in another order";
}

TYPED_TEST_P(IndexHarness, RangeMatchesBruteForce) {
  this->Build();
  std::uint64_t computedTotal = 0;
  std::uint64_t scannedTotal = 0;
  for (const cWindowCase& window : WindowCases()) {
    SCOPED_TRACE(window.mName);
    this->mScope.SetWindow(window.mUnits, window.mTolerance);
    for (const double radius : Radii()) {
      for (const cDescriptorObject& query : this->mQueries) {
        SCOPED_TRACE("radius " + std::to_string(radius) + ", query " + std::to_string(query.Id()));
        cResultList result;
        const std::uint64_t computed = this->Counted(
            [&] { return this->mAdapter.Index().RangeQuery(&query, &result, radius); });
        const cReference reference = this->ReferenceRange(query, radius);
        computedTotal += computed;
        scannedTotal += reference.mComputed;
        // A pruning kind may spend more than the scan on one query (its pivots or routing
        // objects), never on all of them.
        if (!TypeParam::kPrunes && !cMeasuresRoutingObjects<TypeParam>::value) {
          EXPECT_EQ(computed, reference.mComputed);
        }
        ExpectSameResults(result, reference.mList, TypeParam::kExactTies);
      }
    }
  }
  if (TypeParam::kPrunes || cMeasuresRoutingObjects<TypeParam>::value) {
    EXPECT_LT(computedTotal, scannedTotal);
  }
}

// A range query whose radius is exactly the distance of a stored object returns the object,
// under a true metric whose values round: the pivot table's triangle bound, computed in double,
// came out an ulp or two above such distances and dropped most of those objects.
TYPED_TEST_P(IndexHarness, RangeKeepsObjectsAtTheRadius) {
  const std::vector<cDescriptorObject>& peptides = this->mDatabase.Peptides();
  cHarnessMetricDistance rounding(60.0);
  this->mObjectCount = peptides.size();
  this->mAdapter.Build(peptides, rounding);
  cHarnessMetricDistance reference(60.0);
  std::uint64_t found = 0;
  for (const cDescriptorObject& query : this->mQueries) {
    for (std::size_t i = 0; i < peptides.size(); i += 5) {
      const double radius = reference.Compute(query, peptides[i]);
      SCOPED_TRACE("query " + std::to_string(query.Id()) + ", object " + std::to_string(i) +
                   " at radius " + std::to_string(radius));
      cResultList result;
      this->mAdapter.Index().RangeQuery(&query, &result, radius);
      const cReference expected = BruteForceRange(this->mDatabase, query, radius, reference,
                                                  TypeParam::kRule, peptides.size());
      ExpectSameResults(result, expected.mList, TypeParam::kExactTies);
      for (const cResultItem& item : result) {
        found += item.mObjectId == peptides[i].Id() ? 1 : 0;
      }
    }
  }
  EXPECT_GT(found, 0u) << "no object was met at the radius";
}

// The files alone carry the index: after close and reopen every answer is the same, and
// further insertions continue where the index stopped.
TYPED_TEST_P(IndexHarness, ResultsSurviveReopen) {
  this->Build();
  std::vector<cResultList> before;
  const auto answerAll = [this](std::vector<cResultList>& answers) {
    for (const cDescriptorObject& query : this->mQueries) {
      for (const std::uint32_t k : {1u, 5u}) {
        answers.emplace_back();
        this->mAdapter.Index().kNNQuery(&query, k, &answers.back());
      }
      answers.emplace_back();
      this->mAdapter.Index().RangeQuery(&query, &answers.back(), 0.5);
    }
  };
  answerAll(before);
  this->mAdapter.Reopen();
  std::vector<cResultList> after;
  answerAll(after);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    ExpectIdentical(after[i], before[i]);
  }
}

// An empty index answers every query with nothing and computes nothing, also after reopening.
TYPED_TEST_P(IndexHarness, EmptyIndex) {
  this->Build(0);
  for (const bool reopened : {false, true}) {
    if (reopened) {
      this->mAdapter.Reopen();
    }
    for (const cDescriptorObject& query : this->mQueries) {
      cResultList result;
      EXPECT_EQ(this->Counted([&] { return this->mAdapter.Index().kNNQuery(&query, 3, &result); }),
                0u);
      EXPECT_EQ(result.Count(), 0u);
      EXPECT_EQ(
          this->Counted([&] { return this->mAdapter.Index().RangeQuery(&query, &result, 1.0); }),
          0u);
      EXPECT_EQ(result.Count(), 0u);
    }
  }
}

// The parallel single-query searches (TBB tasks over block ranges) give the serial answers and
// counts for every thread count. Not in the Concurrency suite: ThreadSanitizer cannot see the
// synchronisation inside the (uninstrumented) TBB scheduler and reports its task hand-offs.
TYPED_TEST_P(IndexHarness, ParallelSearchesMatchSerial) {
  if constexpr (TypeParam::kParallelSearch) {
    this->Build();
    auto& index = this->mAdapter.Index();
    for (const int threads : {1, 3, 8, -1}) {
      for (const cDescriptorObject& query : this->mQueries) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", query " +
                     std::to_string(query.Id()));
        for (const std::uint32_t k : Ks(this->mObjectCount)) {
          cResultList serial;
          cResultList parallel;
          const std::uint64_t serialCount =
              this->Counted([&] { return index.kNNQuery(&query, k, &serial); });
          const std::uint64_t parallelCount = this->Counted(
              [&] { return this->mAdapter.ParallelkNN(&query, k, &parallel, threads); });
          // A pruning kind's ranges fill their own heaps: they may measure more.
          if (!TypeParam::kPrunes) {
            EXPECT_EQ(parallelCount, serialCount);
          }
          ExpectIdentical(parallel, serial);
        }
        for (const double radius : Radii()) {
          cResultList serial;
          cResultList parallel;
          const std::uint64_t serialCount =
              this->Counted([&] { return index.RangeQuery(&query, &serial, radius); });
          EXPECT_EQ(this->Counted([&] {
            return this->mAdapter.ParallelRange(&query, &parallel, threads, radius);
          }),
                    serialCount);
          ExpectIdentical(parallel, serial);
        }
      }
    }
  } else {
    GTEST_SKIP() << "no parallel single-query search";
  }
}

// The search entry (an adapter's optional Search) dispatches to the query it names, serial or
// parallel, and leaves the metadata's counter holding that query's computations alone.
TYPED_TEST_P(IndexHarness, SearchEntryDispatches) {
  if constexpr (cHasSearch<TypeParam>::value) {
    this->Build();
    auto& index = this->mAdapter.Index();
    auto& metadata = this->mAdapter.Metadata();
    for (const cDescriptorObject& query : this->mQueries) {
      SCOPED_TRACE("query " + std::to_string(query.Id()));
      cResultList direct;
      std::uint64_t before = metadata.DistanceComputations();
      index.kNNQuery(&query, 5, &direct);
      const std::uint64_t kNNCount = metadata.DistanceComputations() - before;
      for (const int parallel : {0, 1}) {
        cResultList searched;
        this->mAdapter.Search(&query, &searched, 1, 5, parallel, 0.0f, 3);
        ExpectIdentical(searched, direct);
        if (parallel == 0 || !TypeParam::kPrunes) {
          EXPECT_EQ(metadata.DistanceComputations(), kNNCount);
        }
      }

      cResultList inRange;
      before = metadata.DistanceComputations();
      index.RangeQuery(&query, &inRange, 0.5);
      const std::uint64_t rangeCount = metadata.DistanceComputations() - before;
      for (const int parallel : {0, 1}) {
        cResultList searched;
        this->mAdapter.Search(&query, &searched, 0, 0, parallel, 0.5f, 3);
        ExpectIdentical(searched, inRange);
        EXPECT_EQ(metadata.DistanceComputations(), rangeCount);
      }

      // Another query type does nothing but zero the counter.
      cResultList untouched = direct;
      this->mAdapter.Search(&query, &untouched, 2, 5, 0, 0.5f, 3);
      ExpectIdentical(untouched, direct);
      EXPECT_EQ(metadata.DistanceComputations(), 0u);
    }
  } else {
    GTEST_SKIP() << "this index kind has no search entry of this form";
  }
}

REGISTER_TYPED_TEST_SUITE_P(IndexHarness, kNNMatchesBruteForce, RangeMatchesBruteForce,
                            RangeKeepsObjectsAtTheRadius, ResultsSurviveReopen, EmptyIndex,
                            ParallelSearchesMatchSerial, SearchEntryDispatches);

// Queries from many threads at once against the serial answers. Run under ThreadSanitizer.
template <typename Adapter>
class IndexHarnessConcurrency : public IndexHarnessBase<Adapter> {};
TYPED_TEST_SUITE_P(IndexHarnessConcurrency);

TYPED_TEST_P(IndexHarnessConcurrency, ConcurrentQueriesMatchSerial) {
  this->Build();
  struct cTask {
    const cDescriptorObject* mQuery;
    std::uint32_t mK;  // 0: a range query of radius 0.5
    cResultList mSerial;
    cResultList mConcurrent;
    std::uint32_t mReturned = 0;
    std::uint64_t mComputed = 0;
  };
  std::vector<cTask> tasks;
  for (const cDescriptorObject& query : this->mQueries) {
    for (const std::uint32_t k : {0u, 1u, 5u, 17u}) {
      tasks.push_back({&query, k, {}, {}, 0, 0});
    }
  }
  auto& index = this->mAdapter.Index();
  const auto run = [&index](cTask& task, cResultList& result) {
    return task.mK == 0 ? index.RangeQuery(task.mQuery, &result, 0.5)
                        : index.kNNQuery(task.mQuery, task.mK, &result);
  };
  for (cTask& task : tasks) {
    task.mComputed = this->Counted([&] { return task.mReturned = run(task, task.mSerial); });
  }
  const std::uint64_t counterBefore = this->mAdapter.Metadata().DistanceComputations();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> returned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < tasks.size(); i = next.fetch_add(1)) {
        returned.fetch_add(run(tasks[i], tasks[i].mConcurrent));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::uint64_t serial = 0;
  std::uint64_t serialReturned = 0;
  for (const cTask& task : tasks) {
    ExpectIdentical(task.mConcurrent, task.mSerial);
    serial += task.mComputed;
    serialReturned += task.mReturned;
  }
  EXPECT_EQ(returned.load(), serialReturned);
  EXPECT_EQ(this->mAdapter.Metadata().DistanceComputations() - counterBefore, serial);
}

REGISTER_TYPED_TEST_SUITE_P(IndexHarnessConcurrency, ConcurrentQueriesMatchSerial);

}  // namespace index_harness
