#pragma once
// Figures of results, drawn with PLplot into PNG or SVG files: a butterfly
// plot of a channels x latency result, an image of a separation x latency
// array with a colour bar, and the convergence history of an estimation.
//
// Every figure is drawn on a white page of a fixed size with axes labelled
// in their units; text is escaped for PLplot and cleaned of bytes that are
// not UTF-8, so names from files cannot turn into drawing commands. A figure
// that cannot be drawn throws ecError naming its file, and no partial file
// is left behind.
//
// PLplot keeps global state: draw figures from one thread at a time.
#include <string>
#include <thread>
#include <vector>

#include "host/ecRunData.h"

enum class FigureFormat { kPng, kSvg };

// "png" or "svg" (either case); anything else throws ecError.
FigureFormat ParseFigureFormat(const std::string& s);
// ".png" or ".svg".
std::string FigureExtension(FigureFormat format);

struct FigureStyle {
  FigureFormat format = FigureFormat::kPng;
  int nWidth = 1200;  // page size: pixels for PNG, points for SVG
  int nHeight = 800;
};

// A result over latency: one row per channel, channel-major.
struct LatencyFigureData {
  std::string sTitle;
  std::string sUnit;                   // amplitude unit for the axis label; empty when not known
  std::vector<std::string> vsChannel;  // one name per row
  int nSamp = 0;                       // samples per row
  std::vector<float> vfData;           // [row * nSamp + k]
  double dSampleRate = 0;              // Hz
  double dStartLatency = 0;            // latency of sample 0, seconds
  bool bSeparationAxis = false;        // the samples run over event separation, not latency
  std::string sRowNoun = "channel";    // what a row is, for the legend ("separation")
};

// The rows, sizes, rate, first latency and channel names of an average.
LatencyFigureData LatencyFigureFromAverage(const ecAverage<float>& avg, const std::string& sTitle,
                                           const std::string& sUnit);

struct ButterflyOptions {
  int nLabelled = 5;  // channels of greatest peak amplitude drawn in colour and named
  std::vector<double> vdPCorrected;  // corrected p-value per latency sample; empty: no marks
  double dAlpha = 0.05;              // latencies with a p-value below it are marked significant
};

// All channels over latency; the nLabelled channels of greatest absolute
// peak in colour, named in a legend and at their peaks; significant
// latencies shaded.
void PlotButterfly(const LatencyFigureData& data, const ButterflyOptions& options,
                   const std::string& sFile, const FigureStyle& style);

// The indices of the n rows of greatest absolute peak (non-finite values
// ignored), greatest first; ties keep the row order.
std::vector<int> LargestChannels(const LatencyFigureData& data, int n);

// The runs [first, last] of consecutive samples whose p-value is below alpha.
std::vector<std::pair<int, int>> SignificantRuns(const std::vector<double>& vdP, double dAlpha);

// A result over event separation (rows) and latency (columns).
struct SurfaceFigureData {
  std::string sTitle;
  std::string sUnit;                 // unit of the values, for the colour bar
  std::vector<double> vdSeparation;  // seconds, one per row, strictly increasing
  int nSamp = 0;                     // latency samples per row
  std::vector<float> vfData;         // [row * nSamp + k]
  double dSampleRate = 0;            // Hz
  double dStartLatency = 0;          // latency of column 0, seconds
};

// An image over latency (x) and separation (y), coloured on a scale
// symmetric about zero, with a colour bar.
void PlotSurface(const SurfaceFigureData& data, const std::string& sFile, const FigureStyle& style);

// The separations, in seconds, that the channel names of a result give when
// every name is a separation label of the second-order results ("250 ms",
// "250ms"), there are at least two and they increase; empty otherwise.
std::vector<double> SeparationsFromChannelNames(const std::vector<std::string>& vsChannel);

struct ConvergenceSeries {
  std::string sName;             // the kernel or stage
  std::vector<double> vdChange;  // relative change after iteration 1, 2, ...
  // The iteration (1-based, increasing) of each value when not every
  // iteration has one; empty: 1, 2, ...
  std::vector<int> vnIteration{};
};

struct ConvergenceFigureData {
  std::string sTitle;
  std::vector<ConvergenceSeries> vSeries;
  double dCriterion = 0;  // drawn as a line when > 0
};

// Relative change over iterations, one line per series, on a logarithmic
// axis when every value is positive. Negative or non-finite values (an
// undefined measure) leave a gap.
void PlotConvergence(const ConvergenceFigureData& data, const std::string& sFile,
                     const FigureStyle& style);

// The figures of one average file (header or data file) in sOutDir: a
// butterfly plot named after the result, and, when its rows are
// separations, an image "<name>_image". Returns the files written.
std::vector<std::string> PlotAverageFile(const std::string& sFile, const std::string& sOutDir,
                                         FigureFormat format, const std::string& sUnit);

// Opens the figure module (FigureApi.h) now rather than at the first figure;
// throws ecError naming the file when it cannot.
void LoadFigureLibrary();

// Threads that may draw one PNG figure's many lines and compress its image:
// n > 0 as given; 0 (the start) follows ecParallel's setting. Processes that
// draw several figures at once give each a share.
void SetFigureThreads(int n);
int FigureThreads();

// Loads the font configuration that the figures' text needs on a thread of
// its own, so that it is ready (and inherited by the processes that draw
// the figures) when the figures come, instead of being loaded by each of
// them. Start it before long work that leaves figures to draw; Join() before
// drawing them (the destructor joins too).
class FigureFontsPreload {
 public:
  FigureFontsPreload();
  ~FigureFontsPreload();
  FigureFontsPreload(const FigureFontsPreload&) = delete;
  FigureFontsPreload& operator=(const FigureFontsPreload&) = delete;
  void Join();

 private:
  std::thread m_thread;
};
