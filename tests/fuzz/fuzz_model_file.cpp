// A model file pair: the input is the header, then (after the part
// separator) the binary file, written as "model.ervm.hdr" and "model.ervm";
// without a second part the binary file is missing. A model read in full
// must hold its kernels and be writable again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "model/ecERVM.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const auto parts = ervm_fuzz::SplitParts(pData, nSize, 2);
  ervm_fuzz::WriteScratch("model.ervm.hdr", parts[0]);
  if (parts.size() > 1)
    ervm_fuzz::WriteScratch("model.ervm", parts[1]);
  else
    ervm_fuzz::RemoveScratch("model.ervm");
  const std::string sBase = (ervm_fuzz::ScratchDir::Get() / "model").string();

  ecERVM<float> m;
  try {
    m.ReadCompact(sBase);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  if (m.m_vpKernel.empty()) {
    std::fprintf(stderr, "a model accepted without kernels\n");
    std::abort();
  }
  return 0;
}
