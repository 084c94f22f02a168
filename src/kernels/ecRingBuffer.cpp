/*
 * Keeps a running mean at constant cost per value by replacing the oldest entry of a ring and
 * adjusting a stored sum.
 */
#include "kernels/ecRingBuffer.h"

#include "foundation/ecError.h"
#include "host/ecArray.h"

void ecRingBuffer::Initialize(int nSize) {
  static const std::string sPrefix = "[ecRingBuffer::Initialize] ";
  if (nSize < 1) throw ecError(sPrefix + "Technical error (nonpositive size)");
  // Allows repeated calls with another size.
  Free();
  if (!ecArray::Alloc(m_pdBuffer, nSize)) throw ecError(sPrefix + "Memory allocation failed");
  m_nSize = nSize;
  m_iNext = 0;
  m_dSum = 0.0;
}

void ecRingBuffer::Reset() {
  for (int i = 0; i < m_nSize; ++i) m_pdBuffer[i] = 0.0;
  m_iNext = 0;
  m_dSum = 0.0;
}

double ecRingBuffer::UpdateAverage(double x) {
  if (m_pdBuffer == nullptr || m_nSize < 1)
    throw ecError("[ecRingBuffer::UpdateAverage] Technical error (not initialized)");
  // With contents 1, 2, 3, 4, putting 9 over the 1 gives 10 - 1 + 9 = 18, mean 4.5.
  m_dSum = m_dSum - m_pdBuffer[m_iNext] + x;
  m_pdBuffer[m_iNext] = x;
  if (++m_iNext >= m_nSize) m_iNext = 0;
  return m_dSum / m_nSize;
}

void ecRingBuffer::Free() {
  ecArray::Free(m_pdBuffer);
  m_nSize = 0;
  m_iNext = 0;
  m_dSum = 0.0;
}
