#pragma once
// Least squares over the parameters of a list of kernels: the parameter vector
// is the concatenation of every kernel's parameters, kernel after kernel in
// list order. The owner fills the design column by column with each kernel's
// convolved basis functions, fits every channel and hands each kernel its
// slice (GetParameterVector).
//
// The kernels need only report their parameter count: any type with an
// int GetNumParams() serves (ecKernel<T> does).
#include <concepts>
#include <string>
#include <vector>

#include "basis/ecOLS.h"
#include "foundation/ecError.h"

template <class K>
concept ecParameterizedKernel = requires(K& k) {
  { k.GetNumParams() } -> std::convertible_to<int>;
};

template <class T>
class ecVolterraOLS : public ecOLS<T> {
 public:
  int m_nKernels = 0;
  std::vector<int> m_vnParams;  // parameter count of each kernel, in list order

  // Parameter layout from the kernels, then the least-squares sizing.
  template <ecParameterizedKernel K>
  void Initialize(int nT, double dMinCondRatio, const std::vector<K*>& vpKernel) {
    static const std::string sPrefix = "[ecVolterraOLS::Initialize] ";
    if (vpKernel.empty()) throw ecError(sPrefix + "Technical error (no kernels in list)");
    std::vector<int> vn;
    vn.reserve(vpKernel.size());
    for (K* pKernel : vpKernel) {
      if (!pKernel) throw ecError(sPrefix + "Technical error (pKernel == NULL)");
      vn.push_back(static_cast<int>(pKernel->GetNumParams()));
    }
    InitializeLayout(nT, dMinCondRatio, vn);
  }
  // The same from the parameter counts themselves.
  void InitializeLayout(int nT, double dMinCondRatio, const std::vector<int>& vnParams);
  // out = the slice of m_beta that belongs to kernel i.
  void GetParameterVector(int i, ecVector<T>& out) const;
};
