#include "app/progress.h"

cProgress::cProgress(float& value, int total) : mValue(&value), mTotal(total) { Reset(); }

// A job with nothing to do (total 0 or below) keeps its value instead of becoming infinite.
float cProgress::Fraction(int n) const {
  return mTotal > 0 ? static_cast<float>(n) / static_cast<float>(mTotal) : 0.0f;
}

void cProgress::Reset() {
  QEL::cScopedLock lock(Mutex(), /*write=*/true);
  *mValue = 0.0f;
}

void cProgress::Step() { Add(1); }

void cProgress::Add(int n) {
  QEL::cScopedLock lock(Mutex(), /*write=*/true);
  *mValue += Fraction(n);
}

void cProgress::Set(int n) {
  QEL::cScopedLock lock(Mutex(), /*write=*/true);
  *mValue = Fraction(n);
}

float cProgress::Get() const {
  QEL::cScopedLock lock(Mutex(), /*write=*/true);
  return *mValue;
}
