// BIDS events.tsv beside a recording of 2^20 samples at 250 Hz. Accepted
// events must lie inside the recording.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "FuzzSupport.h"
#include "host/formats/ecEventFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  // At 250 Hz this spans about 4194.3 s (1048576 / 250), and valid sample numbers run from 0 to
  // 1048575.
  constexpr int kSamples = 1 << 20;
  const std::string sPath =
      ervm_fuzz::WriteScratch("sub-01_events.tsv", std::string_view(reinterpret_cast<const char*>(pData), nSize));
  ecEventList list;
  try {
    ecReadBidsEvents(sPath, 250.0, kSamples, list);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  // The end sample is inclusive: an end of 1048575 passes and 1048576 aborts. An event whose begin
  // and end are equal is allowed.
  for (const ecEvent& e : list.Events())
    if (e.GetBeginSample() < 0 || e.GetEndSample() < e.GetBeginSample() || e.GetEndSample() >= kSamples) {
      std::fprintf(stderr, "an event outside the recording: %d .. %d\n", e.GetBeginSample(), e.GetEndSample());
      std::abort();
    }
  return 0;
}
