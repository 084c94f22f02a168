#pragma once
// An integer pair with a flag: a sample interval (first and last sample,
// inclusive; the flag marks a start at a temporal discontinuity), a
// (segment, sample) coordinate or a pair of event indices.

struct Int02 {
  Int02() = default;
  Int02(int a, int b) : i1(a), i2(b) {}
  Int02(int a, int b, bool f) : i1(a), i2(b), bFlag(f) {}
  Int02(const Int02&) = default;
  Int02& operator=(const Int02&) = default;
  virtual ~Int02() = default;

  int i1 = 0;
  int i2 = 0;
  bool bFlag = false;
};
