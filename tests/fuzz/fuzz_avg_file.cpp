// An average file: the input is the header, then (after the part separator)
// the data file. The header is written as "avg.bin.vexa_hdr" and the data as
// "avg.bin"; a header that names another data file is read with that file
// missing. Whatever the header names, the data file it points at must lie
// beside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "host/formats/ecAvgFileReader.h"
#include "host/formats/ecVexaHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const auto parts = ervm_fuzz::SplitParts(pData, nSize, 2);
  const std::string sHeader = ervm_fuzz::WriteScratch("avg.bin.vexa_hdr", parts[0]);
  if (parts.size() > 1)
    ervm_fuzz::WriteScratch("avg.bin", parts[1]);
  else
    ervm_fuzz::RemoveScratch("avg.bin");

  try {
    const ecVexaHeader h = ecVexaHeader::Read(sHeader);
    if (std::filesystem::path(h.sDataPath).parent_path() != ervm_fuzz::ScratchDir::Get() ||
        static_cast<int>(h.vsChannel.size()) != h.nChan || h.vnType.size() != h.vsChannel.size()) {
      std::fprintf(stderr, "header read inconsistently, data file %s\n", h.sDataPath.c_str());
      std::abort();
    }
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
  }

  ecAverage<float> avg;
  try {
    ecAvgFileReader::Read(sHeader, avg);
  } catch (const ecError& e) {
    ervm_fuzz::CheckRefusal(e);
    return 0;
  }
  if (avg.WorkingData.nrow() < 1 || avg.GetNumPoints() < 1) {
    std::fprintf(stderr, "an accepted average without data\n");
    std::abort();
  }
  return 0;
}
