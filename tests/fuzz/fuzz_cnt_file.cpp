// A continuous file set: the input is the header, the data file and the event
// file, separated by the part separator, written as "cnt.bin.vexa_hdr",
// "cnt.bin" and "cnt.bin.evt" (a missing part is a missing file). An opened
// set is read whole in blocks, and at the edges of its range.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "host/formats/ecCntFileSource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const auto parts = ervm_fuzz::SplitParts(pData, nSize, 3);
  const std::string sHeader = ervm_fuzz::WriteScratch("cnt.bin.vexa_hdr", parts[0]);
  const char* names[] = {"cnt.bin", "cnt.bin.evt"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (parts.size() > i + 1)
      ervm_fuzz::WriteScratch(names[i], parts[i + 1]);
    else
      ervm_fuzz::RemoveScratch(names[i]);
  }

  std::unique_ptr<ecCntFileSource> p;
  try {
    p = ecCntFileSource::Open(sHeader);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  const int nChan = p->NumChannels();
  const int nSamples = p->NumSamples();
  // Open checked the data file's size, so the whole set is at most the input.
  if (nChan < 1 || nSamples < 1 ||
      static_cast<std::uint64_t>(nChan) * static_cast<std::uint64_t>(nSamples) * 4u > nSize) {
    std::fprintf(stderr, "an opened set larger than its files\n");
    std::abort();
  }
  for (int c = 0; c < nChan; ++c) (void)p->Label(c);
  const int nBlock = 7;
  std::vector<float> buf(static_cast<std::size_t>(nChan) * nBlock);
  try {
    int nRead = 0;
    for (int i = 0; i < nSamples; i += nBlock) nRead += p->Read(i, nBlock, buf.data());
    if (nRead != nSamples) {
      std::fprintf(stderr, "read %d of %d samples\n", nRead, nSamples);
      std::abort();
    }
    if (p->Read(-1, nBlock, buf.data()) != 0 || p->Read(nSamples, nBlock, buf.data()) != 0 ||
        p->Read(0, 0, buf.data()) != 0) {
      std::fprintf(stderr, "samples read outside the recording\n");
      std::abort();
    }
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
  }
  ecEventList list;
  p->GetEvents(list);
  return 0;
}
