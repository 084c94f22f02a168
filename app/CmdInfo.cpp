/*
 * Prints a plain-text summary of a recording: its format, rate and length, its channels, and what
 * its event list holds. RunInfo opens the recording once, then sorts the events in a single pass
 * into segment boundaries, excluded stretches and ordinary events. The excluded stretches are
 * merged afterwards, so that time covered twice is counted once.
 */
#include <algorithm>
#include <iomanip>
#include <map>
#include <utility>
#include <vector>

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
    // Channels are numbered from 1 for the reader, while the source counts from 0.
    out << "  " << std::setw(4) << c + 1 << "  " << src->Label(c) << (u.empty() ? "" : " [" + u + "]") << "\n";
  }
  std::map<std::string, int> counts;
  int nBoundaries = 0;
  std::vector<std::pair<long long, long long>> vExcluded;  // first and last sample
  for (const ecEvent& e : run->EventList.Events()) {
    if (e.IsSegmentBoundary()) {
      ++nBoundaries;
    } else if (e.ExclusionLevel() >= 0) {
      // An excluded stretch is also counted under its event name, so it shows in the list of
      // events as well as in the excluded time. Segment boundaries have a line of their own.
      vExcluded.emplace_back(e.GetBeginSample(), e.GetEndSample());
      ++counts[e.GetEventName()];
    } else {
      ++counts[e.GetEventName()];
    }
  }
  // Excluded stretches may overlap: the time excluded is that of their union.
  std::sort(vExcluded.begin(), vExcluded.end());
  long long nExcluded = 0, iCovered = -1;  // iCovered: the last sample counted
  for (const auto& [iFirst, iLast] : vExcluded) {
    // Both ends are inclusive, and the sort puts the stretches in order of their first sample. For
    // 0-99 and 50-149, the first adds 100 samples and the second, starting at 100, adds 50: 150 in
    // total.
    const long long iFrom = std::max(iFirst, iCovered + 1);
    if (iLast >= iFrom) nExcluded += iLast - iFrom + 1;
    // The maximum keeps a stretch that lies inside an earlier one from moving the mark back.
    iCovered = std::max(iCovered, iLast);
  }
  out << "events:    " << run->EventList.GetNumEvents() << " from " << info.sEventsFrom << "\n";
  for (const auto& [name, n] : counts) out << "  " << std::setw(6) << n << "  " << name << "\n";
  out << "excluded:  " << std::fixed << std::setprecision(3) << nExcluded / dRate << " s\n" << std::defaultfloat;
  out << "boundaries: " << nBoundaries << "\n";
  return 0;
}
