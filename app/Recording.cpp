#include "Recording.h"

#include "foundation/ecError.h"
#include "host/formats/ecBiosigSource.h"
#include "host/formats/ecEventFiles.h"

std::unique_ptr<ecContinuous<float>> OpenRecording(const std::string& sPath, const std::string& sEventsPath,
                                                   RecordingInfo* pInfo) {
  std::unique_ptr<ecRecordingSource> src;
  std::string sFormat;
  {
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
    run->EventList = list;
    sFrom = sEventsPath;
  }
  if (pInfo) {
    pInfo->sFormat = sFormat;
    pInfo->sEventsFrom = sFrom;
  }
  return run;
}
