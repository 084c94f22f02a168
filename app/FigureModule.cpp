// The figure module (FigureApi.h): found next to the program, else where the
// build put it, opened once, and the drawings of Plot.h handed to it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "FigureApi.h"
#include "Plot.h"
#include "foundation/ecError.h"
#include "host/ecParallel.h"

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, which PLplot's cairo driver uses for its text, keeps its font
// cache for the life of the process and never frees it; without this the
// leak checker fails every run that draws a figure.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace {

// Threads for one figure's many lines and PNG compression; 0: ecParallel's setting.
int g_nFigureThreads = 0;

constexpr const char* kModuleName = "ervm_figures.so";

// Next to the program (its real file, links resolved), else the build's own.
std::string ModulePath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path p = exe.parent_path() / kModuleName;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
#ifdef ERVM_FIGURE_MODULE
  return ERVM_FIGURE_MODULE;
#else
  return (exe.parent_path() / kModuleName).string();
#endif
}

std::mutex g_mutex;
const FigureApi* g_pApi = nullptr;

const FigureApi& Api() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pApi != nullptr) return *g_pApi;
  const std::string sPath = ModulePath();
  // The handle is kept for good: the drawings may run until the process ends.
  void* h = ::dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* s = ::dlerror();
    throw ecError("[Plot] cannot open the figure library " + sPath + ": " +
                  (s != nullptr ? s : "unknown error"));
  }
  using Entry = const FigureApi* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(h, "ervm_figure_api"));
  const FigureApi* p = entry != nullptr ? entry() : nullptr;
  if (p == nullptr || p->nVersion != kFigureApiVersion)
    throw ecError("[Plot] the figure library " + sPath +
                  " does not belong to this build of the program");
  g_pApi = p;
  return *p;
}

}  // namespace

void LoadFigureLibrary() { (void)Api(); }

void SetFigureThreads(int n) { g_nFigureThreads = std::max(0, n); }

int FigureThreads() {
  return g_nFigureThreads > 0 ? g_nFigureThreads : std::max(1, ecParallel::GetThreads());
}

LatencyFigureData LatencyFigureFromAverage(const ecAverage<float>& avg, const std::string& sTitle,
                                           const std::string& sUnit) {
  LatencyFigureData d;
  d.sTitle = sTitle;
  d.sUnit = sUnit;
  const int nChan = avg.WorkingData.nrow();
  d.nSamp = avg.WorkingData.ncol();
  d.dSampleRate = avg.GetSamplingInterval() > 0 ? 1.0 / avg.GetSamplingInterval() : 0.0;
  d.dStartLatency = avg.GetFirstLatency();
  d.vfData.assign(
      avg.WorkingData.data(),
      avg.WorkingData.data() + static_cast<std::size_t>(nChan) * static_cast<std::size_t>(d.nSamp));
  for (int c = 0; c < nChan; ++c)
    d.vsChannel.push_back(avg.WorkingData.GetRowLabeledState(c).GetLabel());
  return d;
}

void PlotButterfly(const LatencyFigureData& data, const ButterflyOptions& options,
                   const std::string& sFile, const FigureStyle& style) {
  Api().pButterfly(data, options, sFile, style, FigureThreads());
}

void PlotSurface(const SurfaceFigureData& data, const std::string& sFile,
                 const FigureStyle& style) {
  Api().pSurface(data, sFile, style, FigureThreads());
}

void PlotConvergence(const ConvergenceFigureData& data, const std::string& sFile,
                     const FigureStyle& style) {
  Api().pConvergence(data, sFile, style, FigureThreads());
}

FigureFontsPreload::FigureFontsPreload() {
  try {
    // A failure here changes nothing: the first figure opens the module
    // itself (and reports why it cannot), and each figure loads what it
    // needs.
    m_thread = std::thread([] {
      try {
        Api().pPreload();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
  }
}

FigureFontsPreload::~FigureFontsPreload() { Join(); }

void FigureFontsPreload::Join() {
  if (m_thread.joinable()) m_thread.join();
}
