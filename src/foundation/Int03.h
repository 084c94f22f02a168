/*
 * Three independent ints that start at zero; no rule ties them together or orders them.
 */
#pragma once
// An integer triple.

struct Int03 {
  Int03() = default;
  Int03(int a, int b, int c) : i1(a), i2(b), i3(c) {}
  Int03(const Int03&) = default;
  Int03& operator=(const Int03&) = default;
  virtual ~Int03() = default;

  int i1 = 0;
  int i2 = 0;
  int i3 = 0;
};
