/*
 * Prints a summary of a recording: format, rate, length, channels and events. Lengths in samples
 * become seconds through the rate, which is the inverse of the sampling interval. The event list
 * is walked once to gather the counts, and they are printed afterwards.
 */
#include <iomanip>
#include <map>

#include "Commands.h"
#include "Recording.h"

int RunInfo(const std::string& sRecording, const std::string& sEvents, std::ostream& out) {
  RecordingInfo info;
  auto run = OpenRecording(sRecording, sEvents, &info);
  ecRecordingSource* src = run->GetSource();
  const double dRate = 1.0 / run->GetSamplingInterval();
  const int nSamples = run->pFile->GetNumSlices();
  out << "recording: " << sRecording << "\n";
  out << "format:    " << info.sFormat << "\n";
  out << "rate:      " << dRate << " Hz\n";
  out << "samples:   " << nSamples << " (" << std::fixed << std::setprecision(3) << nSamples / dRate
      << " s)\n" << std::defaultfloat;
  out << "channels:  " << src->NumChannels() << "\n";
  for (int c = 0; c < src->NumChannels(); ++c) {
    std::string u = src->Unit(c);
    out << "  " << std::setw(4) << c + 1 << "  " << src->Label(c) << (u.empty() ? "" : " [" + u + "]") << "\n";
  }
  std::map<std::string, int> counts;
  int nBoundaries = 0;
  long long nExcluded = 0;
  for (const ecEvent& e : run->EventList.Events()) {
    // Tested first, so a boundary enters neither the counts by name nor the excluded time.
    if (e.IsSegmentBoundary()) {
      ++nBoundaries;
    } else if (e.ExclusionLevel() >= 0) {
      // Both end samples belong to the event, hence the + 1: samples 100 to 199 add 100, which is
      // 0.1 s at 1000 Hz.
      nExcluded += e.GetEndSample() - e.GetBeginSample() + 1;
      ++counts[e.GetEventName()];
    } else {
      ++counts[e.GetEventName()];
    }
  }
  out << "events:    " << run->EventList.GetNumEvents() << " from " << info.sEventsFrom << "\n";
  for (const auto& [name, n] : counts) out << "  " << std::setw(6) << n << "  " << name << "\n";
  out << "excluded:  " << std::fixed << std::setprecision(3) << nExcluded / dRate << " s\n" << std::defaultfloat;
  out << "boundaries: " << nBoundaries << "\n";
  return 0;
}
