// The averaging engine's record: the input is the tagged text (read inside
// a kernel section, as a model file holds it), then (after the part
// separator) the binary blocks. The reader takes a stream, so a refusal
// names no file; it must still be an ecError of the reader. A record read in
// full must be writable again and read back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "foundation/ecXml.h"
#include "paramavg/ecParamAvg.h"

namespace {

bool Refused(const ecError& e) {
  const std::string s = e.what();
  if (std::getenv("ERVM_FUZZ_VERBOSE")) std::fprintf(stderr, "refused: %s\n", s.c_str());
  if (s.rfind("[ecParamAvg::", 0) != 0) {
    std::fprintf(stderr, "refusal of another kind: %s\n", s.c_str());
    std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const auto parts = ervm_fuzz::SplitParts(pData, nSize, 2);
  ecXml xml;
  xml.SetText("<Kernel_Compact>\n" + std::string(parts[0]) + "</Kernel_Compact>\n");
  std::istringstream bin(parts.size() > 1 ? std::string(parts[1]) : std::string());

  ecParamAvg pa;
  try {
    pa.ReadCompact(bin, xml);
  } catch (const ecError& e) {
    Refused(e);
    return 0;
  }
  std::ostringstream bout, tout;
  try {
    pa.WriteCompact(bout, tout);
  } catch (const ecError& e) {
    std::fprintf(stderr, "an accepted record cannot be written: %s\n", e.what());
    std::abort();
  }
  ecXml again;
  again.SetText("<Kernel_Compact>\n" + tout.str() + "</Kernel_Compact>\n");
  std::istringstream bin2(bout.str());
  ecParamAvg back;
  try {
    back.ReadCompact(bin2, again);
  } catch (const ecError& e) {
    std::fprintf(stderr, "a written record cannot be read back: %s\n", e.what());
    std::abort();
  }
  std::ostringstream bout2, tout2;
  back.WriteCompact(bout2, tout2);
  if (tout2.str() != tout.str() || bout2.str() != bout.str()) {
    std::fprintf(stderr, "a record changes on a second round trip:\n%s\n-----\n%s\n",
                 tout.str().c_str(), tout2.str().c_str());
    std::abort();
  }
  return 0;
}
