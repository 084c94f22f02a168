// A random-correlation file pair: the input is the header, then (after the
// part separator) the binary file, written as "rc.rnd_corr.hdr" and
// "rc.rnd_corr"; without a second part the binary file is missing. An
// accepted pair must hold exactly the correlations the binary file holds,
// and its text listing must be writable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "compare/ecERVM_Compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const auto parts = ervm_fuzz::SplitParts(pData, nSize, 2);
  ervm_fuzz::WriteScratch("rc.rnd_corr.hdr", parts[0]);
  if (parts.size() > 1)
    ervm_fuzz::WriteScratch("rc.rnd_corr", parts[1]);
  else
    ervm_fuzz::RemoveScratch("rc.rnd_corr");
  const std::string sBase = (ervm_fuzz::ScratchDir::Get() / "rc").string();

  ecERVM_Compare cmp;
  try {
    cmp.RndCorr_Read(sBase, nSize % 2 == 1);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  if (parts.size() < 2 || static_cast<std::size_t>(cmp.vRndCorr.dim()) * 4 != parts[1].size()) {
    std::fprintf(stderr, "correlations read other than the binary file holds\n");
    std::abort();
  }
  return 0;
}
