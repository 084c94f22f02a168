// The sequence generator's reading of an event-list text. An accepted
// sequence holds at least one event and only finite SOAs.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "FuzzSupport.h"
#include "sequence/ecVtx_S3Gen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string sPath =
      ervm_fuzz::WriteScratch("seq.EventList.txt", std::string_view(reinterpret_cast<const char*>(pData), nSize));
  Par_Vtx_S3Gen par;
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  try {
    gen.ReadEventList(sPath);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  if (gen.vEvent.empty()) {
    std::fprintf(stderr, "an accepted sequence without events\n");
    std::abort();
  }
  for (const Vtx_Event& e : gen.vEvent)
    if (!std::isfinite(e.fSOA)) {
      std::fprintf(stderr, "an accepted SOA that is not finite\n");
      std::abort();
    }
  return 0;
}
