// An EDF, BDF or GDF recording read through BioSig's header and our own
// record reader and EDF+/BDF+ annotation parser: the input is the file,
// written as "run.edf" (the format is told by the content). An opened
// recording is read whole in blocks and as rows, and at the edges of its
// range, and its events are read.
// BioSig's header reader runs inside this process: see the README for what
// fuzzing finds there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "host/formats/ecBiosigSource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string sPath = ervm_fuzz::WriteScratch(
      "run.edf", std::string_view(reinterpret_cast<const char*>(pData), nSize));
  std::unique_ptr<ecBiosigSource> p;
  try {
    p = ecBiosigSource::Open(sPath);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  // Other formats BioSig recognises in a mutated file are read through its
  // own reader, which this target does not check.
  const std::string sFormat = p->FormatName();
  if (sFormat.compare(0, 3, "EDF") != 0 && sFormat.compare(0, 3, "BDF") != 0 &&
      sFormat.compare(0, 3, "GDF") != 0)
    return 0;
  const int nChan = p->NumChannels();
  const int nSamples = p->NumSamples();
  // Open checked the file's length, and every sample takes at least a byte.
  if (nChan < 1 || nSamples < 1 ||
      static_cast<std::uint64_t>(nChan) * static_cast<std::uint64_t>(nSamples) > nSize) {
    std::fprintf(stderr, "an opened recording larger than its file\n");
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
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(nChan),
                                       std::vector<float>(static_cast<std::size_t>(nSamples)));
  std::vector<float*> vRow;
  std::vector<int> vChan;
  for (int c = 0; c < nChan; ++c) {
    vRow.push_back(rows[static_cast<std::size_t>(c)].data());
    vChan.push_back(c);
  }
  try {
    if (p->ReadRows(0, nSamples, vRow.data(), vChan.data(), nChan) != nSamples) {
      std::fprintf(stderr, "rows shorter than the recording\n");
      std::abort();
    }
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
  }
  try {
    ecEventList list;
    p->GetEvents(list);
    for (const ecEvent& e : list.Events())
      if (e.GetBeginSample() < 0 || e.GetEndSample() < e.GetBeginSample() ||
          e.GetEndSample() >= nSamples) {
        std::fprintf(stderr, "an event outside the recording\n");
        std::abort();
      }
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
  }
  return 0;
}
