#include "Recording.h"

#include <cctype>
#include <filesystem>

#include "foundation/ecError.h"
#include "host/formats/ecBiosigSource.h"
#include "host/formats/ecBrainVisionSource.h"
#include "host/formats/ecCntFileSource.h"
#include "host/formats/ecEventFiles.h"

std::unique_ptr<ecContinuous<float>> OpenRecording(const std::string& sPath, const std::string& sEventsPath,
                                                   RecordingInfo* pInfo) {
  std::unique_ptr<ecRecordingSource> src;
  std::string sFormat;
  std::string ext = sPath.size() >= 5 ? sPath.substr(sPath.size() - 5) : "";
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool bNative = (sPath.size() > 9 && sPath.compare(sPath.size() - 9, 9, ".vexa_hdr") == 0) ||
                       std::filesystem::exists(sPath + ".vexa_hdr");
  if (bNative) {
    src = ecCntFileSource::Open(sPath);
    sFormat = "native continuous file set";
  } else if (ext == ".vhdr" || ext == ".ahdr") {
    src = ecBrainVisionSource::Open(sPath);
    sFormat = "BrainVision";
  } else {
    auto b = ecBiosigSource::Open(sPath);
    sFormat = b->FormatName();
    src = std::move(b);
  }
  const int nSamples = src->NumSamples();
  const double dRate = 1.0 / src->SamplingInterval();
  auto run = std::make_unique<ecContinuous<float>>(std::move(src));
  std::string sFrom = "recording";
  if (!sEventsPath.empty()) {
    ecEventList list;
    ecReadBidsEvents(sEventsPath, dRate, nSamples, list);
    // The recording's segment boundaries (gaps of a discontinuous file, new
    // segments) belong to its samples, not to its events: an events file does
    // not remove them, or data on both sides of a gap would be joined.
    bool bAdded = false;
    for (const ecEvent& e : run->EventList.Events()) {
      if (!e.IsSegmentBoundary()) continue;
      bool bListed = false;
      for (const ecEvent& f : list.Events())
        bListed |= f.IsSegmentBoundary() && f.GetBeginSample() == e.GetBeginSample();
      if (!bListed) {
        list.AppendOneEvent(e);
        bAdded = true;
      }
    }
    if (bAdded) list.SortEventListInTimelyOrder("");
    // The events file may mark one join twice itself.
    list.MergeCoincidentBoundaries();
    run->EventList = list;
    run->EventList.ResetReadPosition();
    sFrom = sEventsPath;
  }
  if (pInfo) {
    pInfo->sFormat = sFormat;
    pInfo->sEventsFrom = sFrom;
  }
  return run;
}
