// A BrainVision recording read by our own reader: the input is the header,
// the data file and the marker file, separated by the part separator, written
// as "run.vhdr", "run.eeg" and "run.vmrk" (a missing part is a missing file).
// An opened recording is read whole in blocks, and at the edges of its range,
// and its markers are read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "host/formats/ecBrainVisionSource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const auto parts = ervm_fuzz::SplitParts(pData, nSize, 3);
  const std::string sHeader = ervm_fuzz::WriteScratch("run.vhdr", parts[0]);
  const char* names[] = {"run.eeg", "run.vmrk"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (parts.size() > i + 1)
      ervm_fuzz::WriteScratch(names[i], parts[i + 1]);
    else
      ervm_fuzz::RemoveScratch(names[i]);
  }

  std::unique_ptr<ecBrainVisionSource> p;
  try {
    p = ecBrainVisionSource::Open(sHeader);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  const int nChan = p->NumChannels();
  const int nSamples = p->NumSamples();
  // Every sample takes at least two bytes of the data file.
  if (nChan < 1 || nSamples < 1 ||
      static_cast<std::uint64_t>(nChan) * static_cast<std::uint64_t>(nSamples) * 2u > nSize) {
    std::fprintf(stderr, "an opened recording larger than its files\n");
    std::abort();
  }
  for (int c = 0; c < nChan; ++c) {
    (void)p->Label(c);
    (void)p->Unit(c);
  }
  const int nBlock = 5;
  std::vector<float> buf(static_cast<std::size_t>(nChan) * nBlock);
  int nRead = 0;
  for (int i = 0; i < nSamples; i += nBlock) nRead += p->Read(i, nBlock, buf.data());
  if (nRead != nSamples) {
    std::fprintf(stderr, "read %d of %d samples\n", nRead, nSamples);
    std::abort();
  }
  if (p->Read(-1, nBlock, buf.data()) != 0 || p->Read(nSamples, nBlock, buf.data()) != 0) {
    std::fprintf(stderr, "samples read outside the recording\n");
    std::abort();
  }
  try {
    ecEventList list;
    p->GetEvents(list);
    for (const ecEvent& e : list.Events())
      if (e.GetBeginSample() < 0 || e.GetEndSample() < e.GetBeginSample() || e.GetEndSample() >= nSamples) {
        std::fprintf(stderr, "a marker outside the recording\n");
        std::abort();
      }
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
  }
  return 0;
}
