/*
 * Maps a list of kernels onto one shared parameter vector: the per-kernel counts are added up to
 * size the joint design, and the same stored counts later locate each kernel's slice of the
 * solution.
 */
#include "basis/ecVolterraOLS.h"

#include <climits>
#include <cstdint>

template <class T>
void ecVolterraOLS<T>::InitializeLayout(int nT, double dMinCondRatio,
                                        const std::vector<int>& vnParams) {
  static const std::string sPrefix = "[ecVolterraOLS::Initialize] ";
  if (vnParams.empty()) throw ecError(sPrefix + "Technical error (no kernels in list)");
  // The sum is kept in 64 bits so the INT_MAX test comes before narrowing. A single kernel may
  // have 0 parameters, but ecOLS::Initialize rejects a total of 0.
  std::int64_t nP = 0;
  for (int n : vnParams) {
    if (n < 0) throw ecError(sPrefix + "Technical error (negative parameter count)");
    nP += n;
  }
  if (nP > INT_MAX) throw ecError(sPrefix + "Technical error (too many parameters)");
  m_nKernels = static_cast<int>(vnParams.size());
  m_vnParams = vnParams;
  ecOLS<T>::Initialize(nT, static_cast<int>(nP), dMinCondRatio);
}

template <class T>
void ecVolterraOLS<T>::GetParameterVector(int i, ecVector<T>& out) const {
  static const std::string sPrefix = "[ecVolterraOLS::GetParameterVector] ";
  if (i < 0 || i >= static_cast<int>(m_vnParams.size()))
    throw ecError(sPrefix + "Technical error (kernel index out of range)");
  // With counts {3, 0, 2}, kernel 2 starts at 3 + 0 = 3 and takes elements 3 and 4.
  int offset = 0;
  for (int j = 0; j < i; ++j) offset += m_vnParams[static_cast<std::size_t>(j)];
  const int n = m_vnParams[static_cast<std::size_t>(i)];
  if (offset + n > this->m_beta.dim())
    throw ecError(sPrefix + "Technical error (parameters not estimated)");
  out.resize(n);
  for (int p = 0; p < n; ++p) out[p] = this->m_beta[offset + p];
}

template class ecVolterraOLS<float>;
template class ecVolterraOLS<double>;
