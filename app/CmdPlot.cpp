// `ervm plot`: figures of one average file or of every average file in a
// results folder.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "Commands.h"
#include "Plot.h"
#include "foundation/ecError.h"
#include "host/formats/ecAvgFileReader.h"
#include "host/formats/ecVexaHeader.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeaderSuffix = ".vexa_hdr";

// The size test must come first: the subtraction is unsigned and would wrap around for a string
// shorter than its ending.
bool EndsWith(const std::string& s, const std::string& sEnd) {
  return s.size() >= sEnd.size() && s.compare(s.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

// "X.bin.vexa_hdr" -> "X": the name the writer was given.
std::string ResultName(const std::string& sHeader) {
  std::string s = fs::path(sHeader).filename().string();
  // The header suffix goes first because it hides the data extension behind it. A name without it
  // is still stripped of ".bin" or ".txt".
  if (EndsWith(s, kHeaderSuffix)) s.erase(s.size() - kHeaderSuffix.size());
  for (const char* ext : {".bin", ".txt"})
    if (EndsWith(s, ext)) s.erase(s.size() - 4);
  return s;
}

// Files of a second-order kernel written per latency sample run over the
// separation of the event pair ("..._lambda_120_ms").
bool IsSeparationAxisFile(const std::string& sName) {
  // Reads the name backwards: "_ms", then digits, an optional minus sign, then "_lambda_". For
  // "k_lambda_-20_ms" the index stops before the minus, and the eight characters ahead of it
  // decide.
  if (!EndsWith(sName, "_ms")) return false;
  std::size_t i = sName.size() - 3;
  const std::size_t iEnd = i;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(sName[i - 1]))) --i;
  // No digit before "_ms" means that there is no latency in the name.
  if (i == iEnd) return false;
  if (i > 0 && sName[i - 1] == '-') --i;
  return i >= 8 && sName.compare(i - 8, 8, "_lambda_") == 0;
}

}  // namespace

// Draws one or two figures and returns their paths in the order written. The curves are drawn for
// any average; the image is added when the channel names are separations. Errors leave as
// exceptions, and RunPlot decides whether they end the run.
std::vector<std::string> PlotAverageFile(const std::string& sFile, const std::string& sOutDir,
                                         FigureFormat format, const std::string& sUnit) {
  ecAverage<float> avg;
  ecAvgFileReader::Read(sFile, avg);
  const std::string sName = ResultName(ecVexaHeader::HeaderPathOf(sFile));
  const FigureStyle style{format};
  std::vector<std::string> vsWritten;
  std::error_code ec;
  fs::create_directories(sOutDir, ec);
  if (ec) throw ecError(sOutDir + ": cannot create the output folder (" + ec.message() + ")");

  LatencyFigureData data = LatencyFigureFromAverage(avg, sName, sUnit);
  data.bSeparationAxis = IsSeparationAxisFile(sName);
  // Rows named by separations (a second-order kernel per channel, or the
  // separations of a one-channel result) are also drawn as an image.
  const std::vector<double> vdSep = SeparationsFromChannelNames(data.vsChannel);
  // An empty list means ordinary channels, and the row noun then keeps its default.
  if (!vdSep.empty()) data.sRowNoun = "separation";
  const std::string sFigure = (fs::path(sOutDir) / (sName + FigureExtension(format))).string();
  PlotButterfly(data, ButterflyOptions{}, sFigure, style);
  vsWritten.push_back(sFigure);

  // In a per-latency file the samples already run over separation, so there is no latency axis for
  // an image.
  if (!vdSep.empty() && !data.bSeparationAxis) {
    SurfaceFigureData surface;
    surface.sTitle = sName;
    surface.sUnit = sUnit;
    surface.vdSeparation = vdSep;
    surface.nSamp = data.nSamp;
    surface.vfData = data.vfData;
    surface.dSampleRate = data.dSampleRate;
    surface.dStartLatency = data.dStartLatency;
    const std::string sImage =
        (fs::path(sOutDir) / (sName + "_image" + FigureExtension(format))).string();
    PlotSurface(surface, sImage, style);
    vsWritten.push_back(sImage);
  }
  return vsWritten;
}

int RunPlot(const std::string& sPath, const std::string& sOutDir, const std::string& sFormat,
            const std::string& sUnit, std::ostream& out, std::ostream& err) {
  const FigureFormat format = ParseFigureFormat(sFormat);
  std::error_code ec;
  // A missing path also gives false here and is then reported by the next test.
  const bool bFolder = fs::is_directory(sPath, ec);
  if (!bFolder && !fs::exists(sPath, ec)) throw ecError(sPath + ": no such file or folder");

  std::vector<std::string> vsHeaders;
  if (bFolder) {
    // One header stands for one file set, so listing by the header suffix draws each set once.
    for (const fs::directory_entry& e : fs::directory_iterator(sPath, ec)) {
      const std::string s = e.path().string();
      if (EndsWith(s, kHeaderSuffix) && e.is_regular_file(ec)) vsHeaders.push_back(s);
    }
    if (ec) throw ecError(sPath + ": cannot list the folder (" + ec.message() + ")");
    // Directory order is unspecified; sorting makes the order of figures and messages repeatable.
    std::sort(vsHeaders.begin(), vsHeaders.end());
  } else {
    vsHeaders.push_back(sPath);
  }

  // A bare file name has an empty parent path, which the next line turns into the current folder.
  const std::string sOut = !sOutDir.empty() ? sOutDir
                           : bFolder        ? sPath
                                            : fs::path(sPath).parent_path().string();
  const std::string sOutFolder = sOut.empty() ? "." : sOut;
  if (fs::exists(sOutFolder, ec) && !fs::is_directory(sOutFolder, ec))
    throw ecError(sOutFolder + ": exists and is not a folder");
  fs::create_directories(sOutFolder, ec);
  if (ec) throw ecError(sOutFolder + ": cannot create the output folder (" + ec.message() + ")");

  int nFailed = 0, nAverages = 0;
  std::vector<std::string> vsWritten;
  for (const std::string& sHeader : vsHeaders) {
    try {
      if (bFolder) {
        // Continuous file sets share the header form; they are not figures.
        const ecVexaHeader h = ecVexaHeader::Read(sHeader);
        // Applies in a folder only: a file named by the user is drawn without this filter. An
        // empty run type is accepted as an average.
        if (h.bSliceMode || (!h.sRunType.empty() && h.sRunType != "SingleEpoch")) continue;
      }
      // Counted before drawing, so an average that fails raises both counters, while an unreadable
      // header raises nFailed alone. The check after the loop needs both at 0: a folder of nothing
      // but continuous sets is then an error.
      ++nAverages;
      for (const std::string& s : PlotAverageFile(sHeader, sOutFolder, format, sUnit))
        vsWritten.push_back(s);
    } catch (const ecError& e) {
      // With a single file there is nothing to go on with, so the error ends the command.
      if (!bFolder) throw;
      ++nFailed;
      err << "ervm: skipped " << sHeader << ": " << e.what() << "\n";
    }
  }
  if (bFolder && nAverages == 0 && nFailed == 0)
    throw ecError(sPath + ": no average files (*" + kHeaderSuffix + ") in the folder");
  out << "figures:\n";
  for (const std::string& s : vsWritten) out << "  " << s << "\n";
  // Partial success still lists its figures, but the result tells a script that some are lacking.
  if (nFailed > 0) {
    err << "ervm: " << nFailed << " of " << vsHeaders.size() << " files could not be drawn\n";
    return 1;
  }
  return 0;
}
