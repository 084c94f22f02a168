// The event file reader. A file it accepts must survive a write and a second
// read unchanged; a file it refuses must be refused with the file's name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "FuzzSupport.h"
#include "host/ecEventList.h"

namespace {

// Compares the rate, then the events pairwise by index, so the same events in another order count
// as different. With the negated ==, a NaN rate would be unequal even to itself.
bool Same(const ecEventList& a, const ecEventList& b) {
  if (a.GetNumEvents() != b.GetNumEvents() || !(a.GetSamplingRate() == b.GetSamplingRate())) return false;
  for (int i = 0; i < a.GetNumEvents(); ++i) {
    const ecEvent& x = a.GetEvent(i);
    const ecEvent& y = b.GetEvent(i);
    if (x.GetEventName() != y.GetEventName() || x.GetBeginSample() != y.GetBeginSample() ||
        x.GetEndSample() != y.GetEndSample() || x.GetType() != y.GetType() || x.GetCode() != y.GetCode() ||
        x.GetMask() != y.GetMask() || x.ExclusionLevel() != y.ExclusionLevel() ||
        x.IsSegmentBoundary() != y.IsSegmentBoundary())
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string sPath =
      ervm_fuzz::WriteScratch("run.bin.evt", std::string_view(reinterpret_cast<const char*>(pData), nSize));
  ecEventList list;
  try {
    list.Read(sPath);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    // The list was empty before Read, so any event left here means the reader stored events before
    // it threw.
    if (list.GetNumEvents() != 0) {
      std::fprintf(stderr, "a refused file changed the list\n");
      std::abort();
    }
    return 0;
  }
  // Begin 10 with end 10 passes, end 9 aborts; -1 is the lowest exclusion level let through. No
  // upper sample limit is tested, as no recording length is known here.
  for (const ecEvent& e : list.Events())
    if (e.GetEndSample() < e.GetBeginSample() || e.ExclusionLevel() < -1) {
      std::fprintf(stderr, "an accepted event the writer would refuse\n");
      std::abort();
    }
  const std::string sCopy = (ervm_fuzz::ScratchDir::Get() / "copy.evt").string();
  ecEventList again;
  if (!list.Write(sCopy)) {
    std::fprintf(stderr, "an accepted list cannot be written\n");
    std::abort();
  }
  // This call has no try block, so an ecError raised for the writer's own output escapes the entry
  // point and ends the run.
  again.Read(sCopy);  // must not throw
  if (!Same(list, again)) {
    std::fprintf(stderr, "the event file does not survive a round trip\n");
    std::abort();
  }
  return 0;
}
