#pragma once
// Fixed-length running-mean window of the channel-event detector. The mean
// always divides by the full length, so while the window refills after Reset
// the zeros count in it.

class ecRingBuffer {
 public:
  ecRingBuffer() = default;
  ~ecRingBuffer() { Free(); }
  // The buffer is owned: a copy would release it twice.
  ecRingBuffer(const ecRingBuffer&) = delete;
  ecRingBuffer& operator=(const ecRingBuffer&) = delete;

  // nSize values (at least 1); position and sum start at zero.
  void Initialize(int nSize);
  // Every value, the position and the sum to zero.
  void Reset();
  // Replaces the oldest value by x and returns the window's mean.
  double UpdateAverage(double x);
  void Free();

  int m_nSize = 0;
  double* m_pdBuffer = nullptr;  // [m_nSize], owned
  int m_iNext = 0;               // position the next value overwrites
  double m_dSum = 0.0;           // sum of the buffer contents
};
