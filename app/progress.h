#pragma once

#include "foundation/lockable.h"

// The progress of a search job: a fraction that the query workers raise by 1 / total per
// finished query. The value itself is the job's (a front end may read it); the record only
// changes it. Every operation holds the record's writer lock, so workers may step concurrently.
class cProgress : public QEL::cLockableObject {
 public:
  // value: the job's progress value; not owned, it outlives the record. Starts at 0.
  cProgress(float& value, int total);

  void Reset();
  void Step();        // += 1 / total
  void Add(int n);    // += n / total
  void Set(int n);    // := n / total
  float Get() const;

 private:
  float Fraction(int n) const;

  float* mValue;  // not owned
  int mTotal;
};
