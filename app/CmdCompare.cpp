// `ervm rndcorr` and `ervm compare`: the null distribution of spatial
// correlations of a recording, and the comparison of the kernels of two
// model files against it.
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "ConsoleProgress.h"
#include "Recording.h"
#include "compare/ecERVM_Compare.h"
#include "foundation/ecError.h"
#include "writers/ecAvgWriter2.h"
#include "writers/ecWriterIO.h"

namespace fs = std::filesystem;

namespace {

// An empty name means the current folder. A path that exists but is no folder is refused before
// create_directories is called, so the user reads the plain reason. The error_code overloads turn
// a failed creation into an ecError that names the folder, and a folder that already exists is no
// error.
fs::path MakeOutputFolder(const std::string& sDir) {
  const fs::path dir = sDir.empty() ? fs::path(".") : fs::path(sDir);
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
    throw ecError(dir.string() + ": exists and is not a folder");
  fs::create_directories(dir, ec);
  if (ec) throw ecError(dir.string() + ": cannot create the output folder (" + ec.message() + ")");
  return dir;
}

// A name that becomes the start of file names: it must stay inside the folder.
void CheckName(const std::string& sName, const char* what) {
  // Both slashes are refused whatever the platform, so "a/b" and "a\b" fail alike. An embedded
  // null character would cut the name short wherever it is passed on as a C string.
  if (sName.empty() || sName == "." || sName == ".." ||
      sName.find_first_of("/\\") != std::string::npos || sName.find('\0') != std::string::npos)
    throw ecError(std::string(what) + ": \"" + sName + "\" must be a plain file name (no folder)");
}

void CheckTime(float f, const char* what) {
  // The isfinite test is needed beside the range test: NaN < 0 is false, so NaN would otherwise
  // pass.
  if (!std::isfinite(f) || f < 0.0f)
    throw ecError(std::string(what) + " must be a time of 0 s or more");
}

// A file set named by its base or by one of its files.
std::string StripSuffix(std::string s, std::initializer_list<const char*> suffixes) {
  // At most one suffix is removed. For "t.ervm.hdr" the 9 characters of ".ervm.hdr" are compared
  // from position 1 and "t" is returned. A name that consists of nothing but the suffix is kept,
  // as the size test is strict, so the result is never empty unless the input was.
  for (const std::string x : suffixes)
    if (s.size() > x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
      return s.substr(0, s.size() - x.size());
  return s;
}

std::map<std::string, fs::file_time_type> FilesIn(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> files;
  std::error_code ec;
  // A folder that cannot be read gives an empty map instead of an exception. Subfolders are
  // neither listed nor entered.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) files[e.path().filename().string()] = e.last_write_time(ec);
  return files;
}

void ListWritten(const std::map<std::string, fs::file_time_type>& before, const fs::path& dir,
                 std::ostream& out) {
  out << "files:\n";
  // The folder is scanned again here and compared with the earlier snapshot: a name that was
  // absent, or whose modification time differs, counts as written. The map keeps the list in name
  // order.
  for (const auto& [name, t] : FilesIn(dir)) {
    const auto it = before.find(name);
    if (it == before.end() || it->second != t) out << "  " << name << "\n";
  }
}

}  // namespace

int RunRndCorr(const RndCorrOptions& opt, std::ostream& out) {
  // The options are checked before the folder is made, so a refused value leaves nothing on disk.
  CheckName(opt.sName, "--name");
  CheckTime(opt.fMinBetween, "--min-between");
  CheckTime(opt.fMinToEvent, "--min-to-event");
  if (opt.nRndCorr < 10 || opt.nRndCorr > 100000000)
    throw ecError("--count must lie in 10 .. 100000000");
  const fs::path dir = MakeOutputFolder(opt.sOutDir);

  std::unique_ptr<ecContinuous<float>> pCnt = OpenRecording(opt.sRecording, opt.sEvents);
  ConsoleProgress progress(opt.bQuiet ? ConsoleProgress::Mode::Quiet
                                      : ConsoleProgress::DefaultMode(stderr));
  ecmlPar_Vtx_ExSim par;
  // The slash is needed because path and output name are joined by plain string concatenation
  // below.
  par.sPath = dir.string() + "/";
  par.sTask = "RndCorrGenerate";
  par.sOutput = opt.sName;
  par.fMinBetween = opt.fMinBetween;
  par.fMinToEvt = opt.fMinToEvent;
  par.nRndCorr = opt.nRndCorr;
  ecERVM_Compare cmp;
  cmp.Initialize(&par, &progress);
  // The snapshot must come before RndCorr_Write, or the new files would count as old and go
  // unlisted.
  const auto before = FilesIn(dir);
  progress.SetStatus("Random correlations...");
  cmp.RndCorr_Generate(pCnt.get());
  cmp.RndCorr_Write(par.sPath + par.sOutput);
  // This reads back the files just written under the same base name, so it has to follow
  // RndCorr_Write.
  if (opt.bText) cmp.RndCorr_Read(par.sPath + par.sOutput, true);
  progress.Finish();

  out << "recording:    " << opt.sRecording << " (" << cmp.nRndCorrChan << " channels)\n";
  out << "correlations: " << static_cast<std::size_t>(cmp.vRndCorr.dim()) << "\n";
  if (cmp.vRndCorr.dim() > 0) {
    const std::size_t n = static_cast<std::size_t>(cmp.vRndCorr.dim());
    // Both figures are picked by position, so they hold only for values in ascending order;
    // nothing is sorted here. With 10000 correlations they are elements 5000 and 9500.
    out << "median " << cmp.vRndCorr[n / 2] << ", 95th percentile "
        << cmp.vRndCorr[std::min(n - 1, n * 95 / 100)] << "\n";
  }
  ListWritten(before, dir, out);
  return 0;
}

int RunCompare(const CompareOptions& opt, std::ostream& out) {
  CheckName(opt.sName, "--name");
  if (opt.nGroups < 1 || opt.nGroups > 10000000)
    throw ecError("--groups must lie in 1 .. 10000000");
  // Finite values are required before the labels are built from them.
  for (float f : opt.vfSigma)
    if (!std::isfinite(f)) throw ecError("--sigma must be finite numbers");
  // Each separation's results are named by its whole milliseconds.
  {
    std::vector<std::string> vsLabel;
    for (float f : opt.vfSigma) vsLabel.push_back(ecAvgWriter2::SeparationLabel(f));
    const auto [i, j] = ecWriterIO::FirstSharedLabel(vsLabel);
    // A negative first index means that no two labels agree. Separations of 0.1001 s and 0.1004 s,
    // for example, both come to 100 ms, so their results could not be told apart by file name.
    if (i >= 0)
      throw ecError("--sigma " + ecWriterIO::NumberText(opt.vfSigma[i]) + " and " +
                    ecWriterIO::NumberText(opt.vfSigma[j]) + " both give the file label " +
                    vsLabel[static_cast<std::size_t>(j)]);
  }
  const fs::path dir = MakeOutputFolder(opt.sOutDir);

  ConsoleProgress progress(opt.bQuiet ? ConsoleProgress::Mode::Quiet
                                      : ConsoleProgress::DefaultMode(stderr));
  ecmlPar_Vtx_ExSim par;
  // The model paths are given whole; the outputs go into the folder.
  par.sPath = "";
  par.sTask = "Compare";
  par.sModel1 = StripSuffix(opt.sModel1, {".ervm.hdr", ".ervm"});
  par.sModel2 = StripSuffix(opt.sModel2, {".ervm.hdr", ".ervm"});
  // With sPath empty, the output name has to carry the folder itself, unlike in RunRndCorr, where
  // the folder is in sPath.
  par.sOutput = (dir / opt.sName).string();
  par.bDetrendAndBaseline = opt.bDetrend;
  par.nRndCorrMaxN = opt.nGroups;
  par.vfSigma = opt.vfSigma;
  ecERVM_Compare cmp;
  cmp.Initialize(&par, &progress);
  // The null distribution is loaded before MakeCase, which compares the kernels against it. Either
  // file of the set, or its base name, may be given.
  cmp.RndCorr_Read(StripSuffix(opt.sRndCorr, {".rnd_corr.hdr", ".rnd_corr"}), false);
  const auto before = FilesIn(dir);
  progress.SetStatus("Comparing kernels...");
  cmp.MakeCase();
  if (opt.bReduced) {
    progress.SetStatus("Reduced reconstructions...");
    cmp.MakeCases();
  }
  progress.Finish();

  // The count is that of the first model's kernels.
  out << "models: " << par.sModel1 << " and " << par.sModel2 << " (" << cmp.ervm1.m_vpKernel.size()
      << " kernels)\n";
  out << "null distribution: " << opt.sRndCorr << " ("
      << static_cast<std::size_t>(cmp.vRndCorr.dim()) << " correlations)\n";
  ListWritten(before, dir, out);
  return 0;
}
