/*
 * Computes distances between two descriptor payloads read as arrays of T, and moves the parameters
 * of those distances to and from byte records. The fixed-length distances fetch both vectors
 * through VectorOf, which checks the payload size, while the set distances use SetLength to find
 * where each set ends. Parameters arrive through LoadParameters or, for cOrmundDistance, its
 * constructor, and Clone carries them to a new object. They must be in place before Compute, which
 * reads them and changes no member.
 */
#include "distances/vector_distances.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "distances/internal/payload.h"

namespace QEL::Index {

using internal::cValues;

namespace {

// The first `count` values of a payload, after checking that they are there.
template <typename T>
cValues<T> VectorOf(const char* name, const cDescriptorObject& object, std::uint32_t count) {
  // The check comes before the view is built because callers index all count values without
  // testing again; 3 ints need 12 bytes.
  internal::RequirePayload(name, object, static_cast<std::size_t>(count) * sizeof(T));
  return cValues<T>(object.Data(), count);
}

// Length of a terminated set: up to the first value equal to the terminator, at most `dim`
// values, never past the payload.
template <typename T>
std::size_t SetLength(const cValues<T>& values, std::uint32_t dim, double terminator) {
  // The bound is tested before the element is read, so a set without a terminator ends at the
  // limit. With dim 4 and terminator 0, the values 7, 3, 0, 9 give length 2.
  const std::size_t limit = std::min<std::size_t>(dim, values.Count());
  std::size_t n = 0;
  while (n < limit && static_cast<double>(values[n]) != terminator) {
    ++n;
  }
  return n;
}

}  // namespace

// --- cLpDistance ---------------------------------------------------------------------------

template <typename T, typename TDistance>
double cLpDistance<T, TDistance>::Compute(const cDescriptorObject& a,
                                          const cDescriptorObject& b) {
  const std::uint32_t dim = this->mDim;
  const cValues<T> x = VectorOf<T>("cLpDistance", a, dim);
  const cValues<T> y = VectorOf<T>("cLpDistance", b, dim);
  // Truncation only chooses the branch; the general branch uses mP itself, so 3.5 sums |d|^3.5 and
  // raises the sum to 1/3.5. An exponent of 0.5 truncates to 0 and goes there too.
  const double method = std::trunc(mP);
  TDistance sum = 0;
  TDistance result = 0;
  if (method == 1.0) {
    for (std::uint32_t i = 0; i < dim; ++i) {
      sum += std::fabs(static_cast<double>(x[i]) - static_cast<double>(y[i]));
    }
    result = sum;
  } else if (method == 2.0) {
    for (std::uint32_t i = 0; i < dim; ++i) {
      const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
      sum += d * d;
    }
    result = std::sqrt(sum);
  } else {
    for (std::uint32_t i = 0; i < dim; ++i) {
      sum += std::pow(std::fabs(static_cast<double>(x[i]) - static_cast<double>(y[i])), mP);
    }
    result = std::pow(sum, 1.0 / mP);
  }
  // Scaling follows the root: differences 3 and 4 under L2 give sqrt(25) = 5, or 0.5 with a
  // maximum of 10.
  return result / this->mMaxDistance;
}

template <typename T, typename TDistance>
void cLpDistance<T, TDistance>::LoadParameters(cByteArray* buffer) {
  this->LoadValueTypeDim(buffer, mP, "cLpDistance");
}

// Hands over the same values that LoadParameters takes. A change to one needs the same change to
// the other and to GetParametersSize, or saved records no longer load.
template <typename T, typename TDistance>
void cLpDistance<T, TDistance>::SaveParameters(cByteArray* buffer) const {
  this->SaveValueTypeDim(buffer, mP);
}

template <typename T, typename TDistance>
std::unique_ptr<iDistance> cLpDistance<T, TDistance>::Clone() const {
  auto clone = std::make_unique<cLpDistance>();
  this->CopyVectorStateTo(*clone);
  clone->mP = mP;
  // The divisor goes through InheritedMaxDistance instead of being copied directly, so the clone
  // may scale by what that helper returns.
  clone->mMaxDistance = internal::InheritedMaxDistance(this->mMaxDistance);
  return clone;
}

// --- cJaccardCoefficients, cJaccardDistance ------------------------------------------------

template <typename T, typename TDistance>
double cJaccardCoefficients<T, TDistance>::Coefficient(const cDescriptorObject& a,
                                                      const cDescriptorObject& b) const {
  // The views are built without RequirePayload: a payload shorter than mDim values is legal here
  // and simply ends the set.
  const cValues<T> x(a);
  const cValues<T> y(b);
  const std::size_t lengthA = SetLength(x, this->mDim, mTerminator);
  const std::size_t lengthB = SetLength(y, this->mDim, mTerminator);
  if (lengthA == 0) {
    return std::numeric_limits<double>::quiet_NaN();  // 0 / 0
  }
  // Each distinct value of A counts once in |A| and in the intersection: counting repeats made
  // the intersection exceed the union.
  std::size_t distinctA = 0;
  std::size_t intersection = 0;
  for (std::size_t i = 0; i < lengthA; ++i) {
    const double value = static_cast<double>(x[i]);
    bool repeated = false;
    // Looks back over the values already visited, which needs no extra storage but makes the work
    // grow with the square of lengthA.
    for (std::size_t k = 0; k < i && !repeated; ++k) {
      repeated = static_cast<double>(x[k]) == value;
    }
    if (repeated) {
      continue;
    }
    ++distinctA;
    for (std::size_t j = 0; j < lengthB; ++j) {
      if (static_cast<double>(y[j]) == value) {
        ++intersection;
        // Stopping at the first match keeps a value repeated in B from being added to the
        // intersection twice.
        break;
      }
    }
  }
  // The subtraction cannot wrap, as intersection never exceeds distinctA, and the result is at
  // least 1 because A is not empty. For A = 1, 2, 2, 3 and B = 2, 3, 4 it is 3 + 3 - 2 = 4, so the
  // coefficient is 2 / 4 = 0.5.
  const std::size_t unionSize = distinctA + lengthB - intersection;
  return static_cast<TDistance>(intersection) / static_cast<TDistance>(unionSize);
}

template <typename T, typename TDistance>
double cJaccardCoefficients<T, TDistance>::Compute(const cDescriptorObject& a,
                                                  const cDescriptorObject& b) {
  return Coefficient(a, b);
}

template <typename T, typename TDistance>
void cJaccardCoefficients<T, TDistance>::LoadParameters(cByteArray* buffer) {
  this->LoadValueTypeDim(buffer, mTerminator, "cJaccardCoefficients");
}

template <typename T, typename TDistance>
void cJaccardCoefficients<T, TDistance>::SaveParameters(cByteArray* buffer) const {
  this->SaveValueTypeDim(buffer, mTerminator);
}

// Shared by the Clone methods of both Jaccard classes, which differ only in the type they create.
// It does not set mMaxDistance itself, since neither result is divided by it.
template <typename T, typename TDistance>
void cJaccardCoefficients<T, TDistance>::CopyParametersTo(cJaccardCoefficients& clone) const {
  this->CopyVectorStateTo(clone);
  clone.mTerminator = mTerminator;
}

template <typename T, typename TDistance>
std::unique_ptr<iDistance> cJaccardCoefficients<T, TDistance>::Clone() const {
  auto clone = std::make_unique<cJaccardCoefficients>();
  CopyParametersTo(*clone);
  return clone;
}

template <typename T, typename TDistance>
double cJaccardDistance<T, TDistance>::Compute(const cDescriptorObject& a,
                                              const cDescriptorObject& b) {
  // Calls Coefficient and not Compute, which is virtual and would lead straight back here.
  return 1.0 - this->Coefficient(a, b);
}

// Needed although the parameters are the same: the inherited Clone would create a
// cJaccardCoefficients, whose Compute returns the similarity instead of the distance.
template <typename T, typename TDistance>
std::unique_ptr<iDistance> cJaccardDistance<T, TDistance>::Clone() const {
  auto clone = std::make_unique<cJaccardDistance>();
  this->CopyParametersTo(*clone);
  return clone;
}

// --- cJeffreyDivergence ----------------------------------------------------------------------

template <typename T, typename TDistance>
double cJeffreyDivergence<T, TDistance>::Compute(const cDescriptorObject& a,
                                                const cDescriptorObject& b) {
  const cValues<T> x = VectorOf<T>("cJeffreyDivergence", a, mDim);
  const cValues<T> y = VectorOf<T>("cJeffreyDivergence", b, mDim);
  TDistance sum = 0;
  for (std::uint32_t i = 0; i < mDim; ++i) {
    const double u = static_cast<double>(x[i]);
    const double v = static_cast<double>(y[i]);
    const double s = u + v;
    // Two zero values would otherwise give 0 / 0 inside the logarithm and turn the whole sum into
    // NaN.
    if (s == 0.0) {
      continue;
    }
    double term = 0.0;
    // A zero operand is left out because 0 x log(0) is NaN in floating point, while its limit is
    // 0. For u = 1 and v = 3, s is 4 and the term is ln(0.5) + 3 ln(1.5), about 0.523; equal
    // positive values give 0.
    if (u != 0.0) {
      term += u * std::log(2.0 * u / s);
    }
    if (v != 0.0) {
      term += v * std::log(2.0 * v / s);
    }
    sum += term;
  }
  return sum;
}

template <typename T, typename TDistance>
void cJeffreyDivergence<T, TDistance>::LoadParameters(cByteArray* buffer) {
  // Reads in the order SaveParameters writes, type first. The && stops at a failed first read,
  // leaving mDim unchanged.
  internal::RequireParameters(buffer->ReadUInt32(mType) && buffer->ReadUInt32(mDim),
                              "cJeffreyDivergence");
}

template <typename T, typename TDistance>
void cJeffreyDivergence<T, TDistance>::SaveParameters(cByteArray* buffer) const {
  buffer->WriteUInt32(mType);
  buffer->WriteUInt32(mDim);
}

template <typename T, typename TDistance>
std::unique_ptr<iDistance> cJeffreyDivergence<T, TDistance>::Clone() const {
  auto clone = std::make_unique<cJeffreyDivergence>();
  CopyVectorStateTo(*clone);
  clone->mMaxDistance = internal::InheritedMaxDistance(mMaxDistance);
  return clone;
}

// --- cOrmundDistance -------------------------------------------------------------------------

template <typename T>
double cOrmundDistance<T>::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  const cValues<T> x = VectorOf<T>("cOrmundDistance", a, mDim);
  const cValues<T> y = VectorOf<T>("cOrmundDistance", b, mDim);
  double sum = 0.0;
  for (std::uint32_t i = 0; i < mDim; ++i) {
    // Widened before subtracting: the difference of two ints may not fit an int.
    const double d = static_cast<double>(static_cast<std::int64_t>(x[i]) - y[i]);
    sum += d * d;
  }
  return std::sqrt(sum) / mMaxDistance;
}

template <typename T>
bool cOrmundDistance<T>::IsCompatible(const cDescriptorMetadata* metadata) const {
  // A directly constructed object accepts no metadata: mInitialized starts false and only Clone
  // sets it, on the copy. The null test must stay ahead of the member access.
  return mInitialized && metadata != nullptr && metadata->mDescriptorType == mType;
}

template <typename T>
std::uint32_t cOrmundDistance<T>::GetParametersSize() const {
  throw std::runtime_error("not implemented");
}

template <typename T>
void cOrmundDistance<T>::LoadParameters(cByteArray*) {
  throw std::runtime_error("not implemented");
}

template <typename T>
void cOrmundDistance<T>::SaveParameters(cByteArray*) const {
  throw std::runtime_error("not implemented");
}

template <typename T>
std::unique_ptr<iDistance> cOrmundDistance<T>::Clone() const {
  auto clone = std::make_unique<cOrmundDistance>(mDim, mType);
  clone->mInitialized = true;
  clone->mMaxDistance = internal::InheritedMaxDistance(mMaxDistance);
  return clone;
}

// The template bodies live in this .cpp, so a new value type needs its own line here, otherwise
// its users fail to link.
template class cLpDistance<int, double>;
template class cLpDistance<float, double>;
template class cLpDistance<double, double>;
template class cJaccardCoefficients<int, double>;
template class cJaccardCoefficients<float, double>;
template class cJaccardDistance<int, double>;
template class cJaccardDistance<float, double>;
template class cJeffreyDivergence<float, double>;
template class cJeffreyDivergence<int, double>;
template class cOrmundDistance<int>;

}  // namespace QEL::Index
