// What the figures are made of, and the small choices about them, that need
// no drawing: the program, its tests and the figure module share these.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "Plot.h"
#include "foundation/ecError.h"

// Works out the choices a drawing needs, each function from its arguments alone. The butterfly
// plot labels the channels ranked here and shades the runs found here. An unknown format name
// throws, while unusable data only shortens or empties the returned lists.
FigureFormat ParseFigureFormat(const std::string& s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "png") return FigureFormat::kPng;
  if (l == "svg") return FigureFormat::kSvg;
  throw ecError("figure format \"" + s + "\" is not one of \"png\" and \"svg\"");
}

std::string FigureExtension(FigureFormat format) {
  return format == FigureFormat::kPng ? ".png" : ".svg";
}

std::vector<int> LargestChannels(const LatencyFigureData& data, int n) {
  const int nChan = static_cast<int>(data.vsChannel.size());
  std::vector<std::pair<double, int>> v;
  for (int c = 0; c < nChan; ++c) {
    // Stays -1 when no sample is finite, which keeps the channel out of the ranking; an all-zero
    // channel has peak 0 and stays in.
    double dPeak = -1;
    for (int k = 0; k < data.nSamp; ++k) {
      const std::size_t i = static_cast<std::size_t>(c) * static_cast<std::size_t>(data.nSamp) +
                            static_cast<std::size_t>(k);
      if (i < data.vfData.size() && std::isfinite(data.vfData[i]))
        dPeak = std::max(dPeak, std::fabs(double(data.vfData[i])));
    }
    if (dPeak >= 0) v.emplace_back(dPeak, c);
  }
  // Stable, so channels with equal peaks keep their order in the data.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int> r;
  for (std::size_t i = 0; i < v.size() && static_cast<int>(i) < n; ++i) r.push_back(v[i].second);
  return r;
}

// Both ends of a run are inclusive: 0.2, 0.01, 0.03, 0.2 with dAlpha 0.05 give (1, 2).
std::vector<std::pair<int, int>> SignificantRuns(const std::vector<double>& vdP, double dAlpha) {
  std::vector<std::pair<int, int>> r;
  const int n = static_cast<int>(vdP.size());
  for (int k = 0; k < n;) {
    // Negated so that a NaN p-value also counts as not significant.
    if (!(vdP[static_cast<std::size_t>(k)] < dAlpha)) {
      ++k;
      continue;
    }
    int j = k;
    while (j + 1 < n && vdP[static_cast<std::size_t>(j + 1)] < dAlpha) ++j;
    r.emplace_back(k, j);
    k = j + 1;
  }
  return r;
}

// All or nothing: "-50 ms", "0 ms", "50ms" give -0.05, 0, 0.05, but one name of another form
// empties the result.
std::vector<double> SeparationsFromChannelNames(const std::vector<std::string>& vsChannel) {
  std::vector<double> v;
  for (const std::string& s : vsChannel) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    const std::size_t iDigits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // Without a digit std::stod would throw.
    if (i == iDigits || i - iDigits > 9) return {};
    const double d = std::stod(s.substr(0, i)) / 1000.0;
    if (i < s.size() && s[i] == ' ') ++i;
    if (s.compare(i, std::string::npos, "ms") != 0) return {};
    // Repeated or falling values are refused, since PlotSurface accepts only increasing
    // separations.
    if (!v.empty() && !(d > v.back())) return {};
    v.push_back(d);
  }
  if (v.size() < 2) return {};
  return v;
}
