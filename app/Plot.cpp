// The drawing of the figures of Plot.h, built with the line raster, the PNG
// writer and FigureData.cpp into the figure module (FigureApi.h), whose one
// export is at the end.
#include "Plot.h"

#include <cairo.h>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <plplot.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "FigureApi.h"
#include "LineRaster.h"
#include "PngWriter.h"
#include "foundation/ecError.h"
#include "host/ecParallel.h"

namespace fs = std::filesystem;

// Where PLplot looks for its drivers (PLPLOT_DRV_DIR or its own folder);
// exported by libplplot, declared only in its internal header.
extern "C" char* plGetDrvDir(void);

namespace {

const std::string kPrefix = "[Plot] ";

// Colour map 0: page, ink, grid, other channels, zero lines, significance,
// then the colours of the labelled channels and series.
constexpr int kWhite = 0, kBlack = 1, kGrid = 2, kOther = 3, kZero = 4, kSignificant = 5,
              kFirstColour = 6;
constexpr int kColours = 9;
const PLINT kRed[] = {255, 0, 228, 175, 110, 255, 31, 255, 44, 214, 148, 140, 227, 188, 23};
const PLINT kGreen[] = {255, 0, 228, 175, 110, 236, 119, 127, 160, 39, 103, 86, 119, 189, 190};
const PLINT kBlue[] = {255, 0, 228, 175, 110, 179, 180, 14, 44, 40, 189, 75, 194, 34, 207};
constexpr int kPalette = static_cast<int>(sizeof(kRed) / sizeof(kRed[0]));
static_assert(kPalette == kFirstColour + kColours);

// Longer titles and names are shortened to fit the page.
constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxNameChars = 24;

// Messages of PLplot's recoverable errors during the current figure.
std::string g_sPlplotError;
// Threads for one figure's many lines and PNG compression, as the program
// gives them with each figure (FigureApi.h).
int g_nDrawThreads = 1;
int DrawThreads() { return std::max(1, g_nDrawThreads); }

void OnPlplotAbort(PLCHAR_VECTOR s) {
  if (g_sPlplotError.empty()) g_sPlplotError = s ? s : "unknown error";
}

// PLplot ends the process after an unrecoverable error unless the handler
// leaves by an exception; the caller then reports the figure as failed.
int OnPlplotExit(PLCHAR_VECTOR s) {
  throw ecError(kPrefix + "PLplot: " + std::string(s ? s : "fatal error"));
}

// Text for PLplot: valid UTF-8 without control characters ('?' instead), the
// escape character '#' doubled, at most nMax characters.
std::string Text(std::string_view s, std::size_t nMax = kMaxTitleChars) {
  std::string r;
  std::size_t nChars = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool bValid = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; bValid && k < n; ++k)
      bValid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (++nChars > nMax) {
      r += "\u2026";
      break;
    }
    if (!bValid) {
      r += '?';
      ++i;
      continue;
    }
    if (n == 1 && (c < 0x20 || c == 0x7F)) {
      r += '?';
    } else if (c == '#') {
      r += "##";
    } else {
      r.append(s.substr(i, n));
    }
    i += n;
  }
  return r;
}

// Length in characters of a UTF-8 text.
std::size_t Chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string AmplitudeLabel(const std::string& sUnit) {
  return "Amplitude (" + (sUnit.empty() ? std::string("recording units") : sUnit) + ")";
}

// Axis ticks at multiples of a round step, labelled with as many decimals as
// the step needs (or in exponent form for very small or large values).
struct Ticks {
  double dStep = 1;
  int nDecimals = 0;
  bool bExponent = false;

  static Ticks For(double dLo, double dHi, int nTarget) {
    Ticks t;
    const double dRange = dHi - dLo;
    const double dRaw = dRange > 0 ? dRange / nTarget : 1;
    const double dMag = std::pow(10.0, std::floor(std::log10(dRaw)));
    const double f = dRaw / dMag;
    t.dStep = (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * dMag;
    const double dBig = std::max(std::fabs(dLo), std::fabs(dHi));
    t.bExponent = t.dStep < 1e-3 || dBig >= 1e6;
    t.nDecimals = std::max(0, static_cast<int>(-std::floor(std::log10(t.dStep) + 1e-9)));
    return t;
  }
  std::string Format(double d) const {
    if (std::fabs(d) < dStep * 1e-6) d = 0;  // no "-0"
    char buf[64];
    if (bExponent)
      std::snprintf(buf, sizeof buf, "%.3g", d);
    else
      std::snprintf(buf, sizeof buf, "%.*f", nDecimals, d);
    return buf;
  }
  // The widest label of the ticks in [lo, hi], in characters.
  std::size_t Widest(double dLo, double dHi) const {
    std::size_t n = 1;
    const double d0 = std::ceil(dLo / dStep - 1e-9);
    for (double k = d0; k * dStep <= dHi + dStep * 1e-9 && k - d0 < 1000; k += 1)
      n = std::max(n, Format(k * dStep).size());
    return n;
  }
};

Ticks g_xTicks, g_yTicks;

// Ticks for [lo, hi] whose labels fit side by side in dChars text lines of
// axis length.
Ticks FitTicks(double dLo, double dHi, double dChars) {
  Ticks t;
  for (int nTarget : {10, 8, 6, 5, 4, 3, 2, 1}) {
    t = Ticks::For(dLo, dHi, nTarget);
    const double dCount = std::floor(dHi / t.dStep + 1e-9) - std::ceil(dLo / t.dStep - 1e-9) + 1;
    if (dCount * (0.55 * static_cast<double>(t.Widest(dLo, dHi)) + 1.2) <= dChars) break;
  }
  return t;
}

// Length of the plot area's x axis in text lines.
double AxisChars() {
  PLFLT vx0, vx1, vy0, vy1, def, ht, x0, x1, y0, y1;
  plgvpd(&vx0, &vx1, &vy0, &vy1);
  plgchr(&def, &ht);
  plgspa(&x0, &x1, &y0, &y1);
  return (vx1 - vx0) * (x1 - x0) / ht;
}

void LabelTick(PLINT axis, PLFLT value, char* label, PLINT length, PLPointer) {
  const Ticks& t = axis == PL_X_AXIS ? g_xTicks : g_yTicks;
  std::snprintf(label, static_cast<std::size_t>(length), "%s", t.Format(value).c_str());
}

// A value range with room around the data; a flat or empty range becomes a
// unit-wide one so that every axis can be drawn.
std::pair<double, double> Padded(double dLo, double dHi, double dFraction) {
  if (!(dLo <= dHi)) return {-1, 1};
  if (dHi - dLo <= std::max(std::fabs(dHi), std::fabs(dLo)) * 1e-9) {
    const double d = dLo == 0 ? 1 : std::fabs(dLo) * 0.1;
    return {dLo - d, dHi + d};
  }
  const double d = (dHi - dLo) * dFraction;
  return {dLo - d, dHi + d};
}

void CheckDevice(const char* sDevice) {
  std::vector<PLCHAR_VECTOR> vMenu(256), vName(256);
  int n = static_cast<int>(vMenu.size());
  PLCHAR_VECTOR* pMenu = vMenu.data();
  PLCHAR_VECTOR* pName = vName.data();
  plgDevs(&pMenu, &pName, &n);
  for (int i = 0; i < n && i < static_cast<int>(vName.size()); ++i)
    if (pName[i] && std::string_view(pName[i]) == sDevice) return;
  throw ecError(kPrefix + "PLplot has no \"" + sDevice +
                "\" output device (install plplot-driver-cairo)");
}

// One figure: a PLplot stream drawing into one file. A figure that is not
// finished (an exception while drawing) removes its file. PNG figures are
// drawn by PLplot's cairo driver into an image of our own, which is then
// written here; SVG figures are written by the driver.
class Figure {
 public:
  Figure(const std::string& sFile, const FigureStyle& style) : m_sFile(sFile) {
    if (style.nWidth < 300 || style.nWidth > 8000 || style.nHeight < 200 || style.nHeight > 8000)
      throw ecError(kPrefix + "figure size " + std::to_string(style.nWidth) + " x " +
                    std::to_string(style.nHeight) + " outside 300..8000 x 200..8000");
    m_bPng = style.format == FigureFormat::kPng;
    const char* sDevice = m_bPng ? "extcairo" : "svgcairo";
    CheckDevice(sDevice);
    // PLplot asks on the terminal for another name when it cannot open the
    // file; make sure it can.
    {
      std::ofstream probe(sFile, std::ios::binary | std::ios::trunc);
      if (!probe) throw ecError(kPrefix + sFile + ": cannot be written");
    }
    if (m_bPng) {
      // The image in memory of its own, its pages filled in at once.
      const int nStride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, style.nWidth);
      m_pixels =
          PageBlock(static_cast<std::size_t>(nStride) * static_cast<std::size_t>(style.nHeight));
      m_pSurface = m_pixels
                       ? cairo_image_surface_create_for_data(m_pixels.get(), CAIRO_FORMAT_RGB24,
                                                             style.nWidth, style.nHeight, nStride)
                       : nullptr;
      if (m_pSurface == nullptr || cairo_surface_status(m_pSurface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(m_pSurface);
        m_pSurface = nullptr;
        throw ecError(kPrefix + sFile + ": no memory for a " + std::to_string(style.nWidth) +
                      " x " + std::to_string(style.nHeight) + " image");
      }
      m_pCairo = cairo_create(m_pSurface);
      // The driver draws on what the image holds: a white page.
      cairo_set_source_rgb(m_pCairo, 1, 1, 1);
      cairo_paint(m_pCairo);
    }
    g_sPlplotError.clear();
    plgstrm(&m_iPrevious);
    plmkstrm(&m_iStream);
    if (m_iStream < 0) throw ecError(kPrefix + sFile + ": PLplot has no free stream");
    m_bOpen = true;
    plsabort(OnPlplotAbort);
    plsexit(OnPlplotExit);
    plsdev(sDevice);
    if (!m_bPng) plsfnam(sFile.c_str());
    plspage(0, 0, style.nWidth, style.nHeight, 0, 0);
    plscmap0(kRed, kGreen, kBlue, kPalette);
    plinit();
    if (m_bPng) {
      pl_cmd(PLESC_DEVINIT, m_pCairo);
      // Lines smoothed on a coarser grid: for a page of many channels' lines
      // about half the drawing time, and at these sizes no visible change.
      cairo_set_antialias(m_pCairo, CAIRO_ANTIALIAS_FAST);
    }
    pladv(0);
    m_dScale = 1.1 * std::min(style.nWidth / 1200.0, style.nHeight / 800.0) + 0.15;
    plschr(0, m_dScale);
    plslabelfunc(LabelTick, nullptr);
  }
  Figure(const Figure&) = delete;
  Figure& operator=(const Figure&) = delete;
  ~Figure() {
    if (m_bOpen) {
      try {
        End();
      } catch (...) {
      }
    }
    if (!m_bDone) {
      // Only what this figure wrote: never a device or folder of that name.
      std::error_code ec;
      if (fs::is_regular_file(m_sFile, ec)) fs::remove(m_sFile, ec);
    }
    ReleaseImage();
  }

  double Scale() const { return m_dScale; }

  // The page's image while PLplot draws into one (PNG figures), else null.
  cairo_surface_t* Image() const { return m_pSurface; }

  // Height of one text line as fractions of the page width and height.
  std::pair<double, double> CharFraction() const {
    PLFLT def = 0, ht = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    plgchr(&def, &ht);
    plgspa(&x0, &x1, &y0, &y1);
    return {ht / (x1 - x0), ht / (y1 - y0)};
  }

  // The plot area, with margins given in text lines.
  void Viewport(double dLeft, double dRight, double dBottom, double dTop) const {
    const auto [fx, fy] = CharFraction();
    const double l = std::min(0.45, dLeft * fx), r = std::min(0.45, dRight * fx);
    const double b = std::min(0.45, dBottom * fy), t = std::min(0.45, dTop * fy);
    plvpor(l, 1 - r, b, 1 - t);
  }

  // Centred on the page, shortened to fit its width.
  void Title(const std::string& s) const {
    const double dWidthLines = 1.0 / CharFraction().first / 1.15;
    const std::size_t nMax = static_cast<std::size_t>(std::max(10.0, (dWidthLines - 3) / 0.66));
    PLFLT vx0, vx1, vy0, vy1;
    plgvpd(&vx0, &vx1, &vy0, &vy1);
    plcol0(kBlack);
    plschr(0, m_dScale * 1.15);
    plmtex("t", 1.2, (0.5 - vx0) / (vx1 - vx0), 0.5,
           Text(s, std::min(nMax, kMaxTitleChars)).c_str());
    plschr(0, m_dScale);
  }

  void Finish() {
    End();
    std::error_code ec;
    if (!fs::is_regular_file(m_sFile, ec) || fs::file_size(m_sFile, ec) == 0)
      throw ecError(kPrefix + m_sFile + ": PLplot wrote nothing");
    m_bDone = true;
  }

 private:
  void End() {
    m_bOpen = false;
    plend1();
    plsstrm(m_iPrevious);
    if (!g_sPlplotError.empty()) throw ecError(kPrefix + m_sFile + ": PLplot: " + g_sPlplotError);
    if (m_pSurface != nullptr) {
      cairo_surface_flush(m_pSurface);
      const std::string sError = WritePngRgb24(
          m_sFile.c_str(), cairo_image_surface_get_data(m_pSurface),
          cairo_image_surface_get_stride(m_pSurface), cairo_image_surface_get_width(m_pSurface),
          cairo_image_surface_get_height(m_pSurface), DrawThreads());
      ReleaseImage();
      if (!sError.empty()) throw ecError(kPrefix + m_sFile + ": " + sError);
    }
  }

  void ReleaseImage() {
    if (m_pCairo != nullptr) cairo_destroy(m_pCairo);
    if (m_pSurface != nullptr) cairo_surface_destroy(m_pSurface);
    m_pCairo = nullptr;
    m_pSurface = nullptr;
    m_pixels.reset();
  }

  // The image's memory: mapped on its own (populated at once, where the
  // system can) or, failing that, from the heap.
  struct FreeBlock {
    FreeBlock() noexcept : nMapped(0) {}
    explicit FreeBlock(std::size_t n) noexcept : nMapped(n) {}
    std::size_t nMapped;  // bytes mapped; 0: from the heap
    void operator()(unsigned char* p) const {
#if defined(__linux__)
      if (nMapped > 0) {
        ::munmap(p, nMapped);
        return;
      }
#endif
      std::free(p);
    }
  };
  using Block = std::unique_ptr<unsigned char, FreeBlock>;

  // n bytes, null when there is no memory. Mapped with its pages filled in
  // by one call rather than a fault per page; not on 2 MB pages: four
  // figures' processes asking for them at once wait for the system to make
  // them (2 to 3 ms an image against about 1 ms).
  static Block PageBlock(std::size_t n) {
    if (n == 0) n = 1;
#if defined(__linux__) && defined(MAP_POPULATE)
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                     -1, 0);
    if (p != MAP_FAILED) return Block(static_cast<unsigned char*>(p), FreeBlock(n));
#endif
    return Block(static_cast<unsigned char*>(std::malloc(n)), FreeBlock());
  }

  std::string m_sFile;
  PLINT m_iPrevious = 0;
  PLINT m_iStream = -1;
  bool m_bOpen = false;
  bool m_bDone = false;
  bool m_bPng = false;
  Block m_pixels;  // the image's memory, while m_pSurface draws into it
  cairo_surface_t* m_pSurface = nullptr;
  cairo_t* m_pCairo = nullptr;
  double m_dScale = 1;
};

// The runs [i, i + n) of points whose coordinates are all finite, in order:
// non-finite values break a line instead of reaching the drawing.
template <class F>
void ForEachFiniteRun(const std::vector<PLFLT>& x, const std::vector<PLFLT>& y, F f) {
  const std::size_t nPoints = std::min(x.size(), y.size());
  auto finite = [&](std::size_t k) { return std::isfinite(x[k]) && std::isfinite(y[k]); };
  std::size_t i = 0;
  while (i < nPoints) {
    while (i < nPoints && !finite(i)) ++i;
    std::size_t j = i;
    while (j < nPoints && finite(j)) ++j;
    if (j > i) f(i, j - i);
    i = j;
  }
}

// Lines drawn straight into a PNG figure's image, in world coordinates of
// the current window and clipped to the viewport as PLplot clips them, for
// pages of many lines (stroking each through cairo costs most of such a
// figure's time). Breaks lines at non-finite values and marks single points
// as Line() below does. Whatever PLplot drew before is in the image; what it
// draws after Wait() goes on top. The lines are kept and drawn together, in
// order, on bands of rows side by side (DrawThreads()): on other threads
// from Start() until Wait(), and here before a single point's mark and
// whenever those kept reach a million points; lines not started when the
// pen goes are not drawn.
class ImagePen {
 public:
  explicit ImagePen(const Figure& fig) : m_pSurface(fig.Image()) {
    if (m_pSurface == nullptr) return;
    // Normalized device coordinates span the page; y grows upwards there.
    const double w = cairo_image_surface_get_width(m_pSurface);
    const double h = cairo_image_surface_get_height(m_pSurface);
    PLFLT vx0, vx1, vy0, vy1, wx0, wx1, wy0, wy1;
    plgvpd(&vx0, &vx1, &vy0, &vy1);
    plgvpw(&wx0, &wx1, &wy0, &wy1);
    m_dAx = (vx1 - vx0) * w / (wx1 - wx0);
    m_dBx = vx0 * w - wx0 * m_dAx;
    m_dAy = -(vy1 - vy0) * h / (wy1 - wy0);
    m_dBy = (1 - vy0) * h - wy0 * m_dAy;
    m_clip = {vx0 * w, (1 - vy1) * h, vx1 * w, (1 - vy0) * h};
  }
  ImagePen(const ImagePen&) = delete;
  ImagePen& operator=(const ImagePen&) = delete;

  ~ImagePen() {
    for (std::thread& t : m_vThread) t.join();
  }

  explicit operator bool() const { return m_pSurface != nullptr; }

  // Draws the lines kept so far on other threads and returns: the caller
  // may draw outside the viewport meanwhile (the lines touch no pixel
  // there), and calls Wait() before it draws inside it again or the image
  // is read.
  void Start() { Begin(true); }

  // Until the lines given to Start() are drawn; rethrows the first failure.
  void Wait() {
    if (!m_bStarted) return;
    for (std::thread& t : m_vThread) t.join();
    m_vThread.clear();
    m_bStarted = false;
    m_vLines.clear();
    m_nPoints = 0;
    cairo_surface_mark_dirty(m_pSurface);
    for (const std::exception_ptr& e : m_vError)
      if (e) std::rethrow_exception(e);
  }

  void Line(const std::vector<PLFLT>& x, const std::vector<PLFLT>& y, int iColour, double dWidth) {
    Wait();
    const std::uint32_t rgb = (static_cast<std::uint32_t>(kRed[iColour]) << 16) |
                              (static_cast<std::uint32_t>(kGreen[iColour]) << 8) |
                              static_cast<std::uint32_t>(kBlue[iColour]);
    ForEachFiniteRun(x, y, [&](std::size_t i, std::size_t n) {
      if (n == 1) {
        // A lone value: PLplot's mark, as elsewhere, over the lines before it.
        Draw();
        plcol0(iColour);
        plpoin(1, x.data() + i, y.data() + i, 17);
        cairo_surface_flush(m_pSurface);
        return;
      }
      Polyline line{std::vector<double>(n), std::vector<double>(n), dWidth, rgb};
      for (std::size_t k = 0; k < n; ++k) {
        line.vx[k] = m_dAx * x[i + k] + m_dBx;
        line.vy[k] = m_dAy * y[i + k] + m_dBy;
      }
      m_vLines.push_back(std::move(line));
      m_nPoints += n;
      if (m_nPoints >= kMaxPoints) Draw();
    });
  }

 private:
  struct Polyline {
    std::vector<double> vx, vy;
    double dWidth;
    std::uint32_t rgb;
  };
  static constexpr std::size_t kMaxPoints = 1 << 20;

  // The lines kept so far, into the image, this thread helping.
  void Draw() {
    Begin(false);
    Wait();
  }

  // Bands of the clip's rows, several per thread (the lines crowd into some
  // rows), taken in turn by DrawThreads() threads: all of them others in
  // the background, else this one and the others.
  void Begin(bool bBackground) {
    if (m_vLines.empty() || m_bStarted) return;
    cairo_surface_flush(m_pSurface);
    // The image as the threads see it: no call into cairo from them.
    m_pData = cairo_image_surface_get_data(m_pSurface);
    m_nStride = cairo_image_surface_get_stride(m_pSurface);
    m_nWidth = cairo_image_surface_get_width(m_pSurface);
    m_nHeight = cairo_image_surface_get_height(m_pSurface);
    m_jTop = std::clamp(static_cast<int>(std::floor(m_clip[1])), 0, m_nHeight);
    m_jBottom = std::clamp(static_cast<int>(std::ceil(m_clip[3])) + 1, m_jTop, m_nHeight);
    const int nThreads = DrawThreads();
    constexpr int kMinRows = 8;
    m_nBands = std::clamp(std::min(4 * nThreads, (m_jBottom - m_jTop) / kMinRows), 1, 256);
    m_vError.assign(static_cast<std::size_t>(m_nBands), nullptr);
    m_next = 0;
    m_bStarted = true;
    const int nOthers = std::min(nThreads, m_nBands) - (bBackground ? 0 : 1);
    for (int t = 0; t < nOthers; ++t) {
      try {
        m_vThread.emplace_back([this] { DrawBands(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer draw
      }
    }
    if (!bBackground || m_vThread.empty()) DrawBands();
  }

  void DrawBands() {
    for (int b; (b = m_next.fetch_add(1)) < m_nBands;) {
      try {
        LineRaster raster(m_pData, m_nStride, m_nWidth, m_nHeight);
        raster.SetClip(m_clip[0], m_clip[1], m_clip[2], m_clip[3]);
        raster.SetRows(m_jTop + ecParallel::PartBegin(m_jBottom - m_jTop, m_nBands, b),
                       m_jTop + ecParallel::PartBegin(m_jBottom - m_jTop, m_nBands, b + 1));
        for (const Polyline& l : m_vLines)
          raster.Polyline(l.vx.data(), l.vy.data(), l.vx.size(), l.dWidth, l.rgb);
      } catch (...) {
        m_vError[static_cast<std::size_t>(b)] = std::current_exception();
      }
    }
  }

  cairo_surface_t* m_pSurface;
  double m_dAx = 1, m_dBx = 0, m_dAy = 1, m_dBy = 0;  // pixel = a * world + b
  std::array<double, 4> m_clip{};                     // x0, y0, x1, y1 in pixels
  std::vector<Polyline> m_vLines;
  std::size_t m_nPoints = 0;  // in m_vLines
  // The drawing of m_vLines under way (m_bStarted): its bands and threads.
  bool m_bStarted = false;
  unsigned char* m_pData = nullptr;
  int m_nStride = 0, m_nWidth = 0, m_nHeight = 0;
  int m_jTop = 0, m_jBottom = 0, m_nBands = 0;
  std::atomic<int> m_next{0};
  std::vector<std::exception_ptr> m_vError;
  std::vector<std::thread> m_vThread;
};

// Grid, frame and ticks of the current window.
void AxesLines() {
  plcol0(kGrid);
  plwidth(1);
  plbox("g", g_xTicks.dStep, 0, "g", g_yTicks.dStep, 0);
  plcol0(kBlack);
  plwidth(1.2);
  plbox("bcst", g_xTicks.dStep, 2, "bcst", g_yTicks.dStep, 2);
}

// The tick labels of the current window, outside its viewport.
void AxesLabels() {
  plcol0(kBlack);
  plwidth(1.2);
  plbox("nxo", g_xTicks.dStep, 2, "nvxo", g_yTicks.dStep, 2);  // x: no tick marks
}

void Line(const std::vector<PLFLT>& x, const std::vector<PLFLT>& y) {
  ForEachFiniteRun(x, y, [&](std::size_t i, std::size_t n) {
    if (n >= 2) plline(static_cast<PLINT>(n), x.data() + i, y.data() + i);
    if (n == 1) plpoin(1, x.data() + i, y.data() + i, 17);
  });
}

void CheckLatencyData(const LatencyFigureData& d, const std::string& sFile) {
  const std::size_t nChan = d.vsChannel.size();
  if (nChan < 1 || d.nSamp < 1 || d.vfData.size() != nChan * static_cast<std::size_t>(d.nSamp))
    throw ecError(kPrefix + sFile + ": no data to draw (" + std::to_string(nChan) + " channels x " +
                  std::to_string(d.nSamp) + " samples, " + std::to_string(d.vfData.size()) +
                  " values)");
  if (!(d.dSampleRate > 0) || !std::isfinite(d.dSampleRate) || !std::isfinite(d.dStartLatency))
    throw ecError(kPrefix + sFile + ": invalid sampling rate or first latency");
}

struct Legend {
  std::vector<PLINT> vnOpt, vnColour, vnTextColour, vnStyle;
  std::vector<PLFLT> vdWidth, vdBoxScale, vdBoxWidth;
  std::vector<PLINT> vnPattern;
  std::vector<std::string> vsText;

  void AddLine(const std::string& s, int nColour, double dWidth, int nStyle = 1) {
    vnOpt.push_back(PL_LEGEND_LINE);
    vnColour.push_back(nColour);
    vnStyle.push_back(nStyle);
    vdWidth.push_back(dWidth);
    vnPattern.push_back(0);
    vdBoxScale.push_back(0.6);
    vdBoxWidth.push_back(1);
    vnTextColour.push_back(kBlack);
    vsText.push_back(Text(s, kMaxNameChars));
  }
  void AddBox(const std::string& s, int nColour) {
    AddLine(s, nColour, 1);
    vnOpt.back() = PL_LEGEND_COLOR_BOX;
  }
  // Width in text lines when placed outside the plot area.
  double Width() const {
    std::size_t n = 1;
    for (const std::string& s : vsText) n = std::max(n, Chars(s));
    // Proportional text runs about 0.7 of a text line per character; the
    // sample line, gaps and frame take about six lines.
    return 0.72 * static_cast<double>(n) + 6.0;
  }
  void Draw() const {
    if (vsText.empty()) return;
    std::vector<const char*> vp;
    for (const std::string& s : vsText) vp.push_back(s.c_str());
    PLFLT w = 0, h = 0;
    const PLINT n = static_cast<PLINT>(vsText.size());
    pllegend(&w, &h, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
             PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 0.015, 0.0, 0.05, kWhite, kBlack, 1, 0, 0, n,
             vnOpt.data(), 1.0, 1.0, 2.0, 0.0, vnTextColour.data(), vp.data(), vnColour.data(),
             vnPattern.data(), vdBoxScale.data(), vdBoxWidth.data(), vnColour.data(),
             vnStyle.data(), vdWidth.data(), nullptr, nullptr, nullptr, nullptr);
  }
};

}  // namespace

void PlotButterfly(const LatencyFigureData& data, const ButterflyOptions& options,
                   const std::string& sFile, const FigureStyle& style) {
  CheckLatencyData(data, sFile);
  const int nChan = static_cast<int>(data.vsChannel.size());
  const int nSamp = data.nSamp;
  if (!options.vdPCorrected.empty() &&
      options.vdPCorrected.size() != static_cast<std::size_t>(nSamp))
    throw ecError(kPrefix + sFile + ": " + std::to_string(options.vdPCorrected.size()) +
                  " p-values for " + std::to_string(nSamp) + " latency samples");

  std::vector<PLFLT> x(static_cast<std::size_t>(nSamp));
  for (int k = 0; k < nSamp; ++k)
    x[static_cast<std::size_t>(k)] = (data.dStartLatency + k / data.dSampleRate) * 1000.0;
  const double dHalf = 500.0 / data.dSampleRate;
  double yLo = std::numeric_limits<double>::infinity(), yHi = -yLo;
  for (float f : data.vfData)
    if (std::isfinite(f)) {
      yLo = std::min(yLo, double(f));
      yHi = std::max(yHi, double(f));
    }
  const auto [x0, x1] = nSamp > 1 ? std::pair<double, double>{x.front(), x.back()}
                                  : std::pair<double, double>{x.front() - dHalf, x.front() + dHalf};
  const auto [y0, y1] = Padded(yLo, yHi, 0.12);
  g_xTicks = Ticks::For(x0, x1, 8);
  g_yTicks = Ticks::For(y0, y1, 6);

  const std::vector<int> vLabelled =
      LargestChannels(data, std::clamp(options.nLabelled, 0, kColours));
  const std::vector<std::pair<int, int>> vRuns =
      SignificantRuns(options.vdPCorrected, options.dAlpha);

  Legend legend;
  for (std::size_t i = 0; i < vLabelled.size(); ++i)
    legend.AddLine(data.vsChannel[static_cast<std::size_t>(vLabelled[i])],
                   kFirstColour + static_cast<int>(i), 3);
  if (nChan > static_cast<int>(vLabelled.size()))
    legend.AddLine(std::to_string(nChan - static_cast<int>(vLabelled.size())) + " other " +
                       data.sRowNoun + (nChan - static_cast<int>(vLabelled.size()) > 1 ? "s" : ""),
                   kOther, 1.5);
  if (!options.vdPCorrected.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "p < %g (corrected)", options.dAlpha);
    legend.AddBox(buf, kSignificant);
  }

  Figure fig(sFile, style);
  const double dLeft = 0.62 * static_cast<double>(g_yTicks.Widest(y0, y1)) + 3.8;
  fig.Viewport(dLeft, legend.Width() + 1.5, 4.2, 3.2);
  g_xTicks = FitTicks(x0, x1, AxisChars());
  plwind(x0, x1, y0, y1);

  // Significant latencies behind everything else.
  plcol0(kSignificant);
  for (const auto& [a, b] : vRuns) {
    const PLFLT xa = std::max(x0, x[static_cast<std::size_t>(a)] - dHalf);
    const PLFLT xb = std::min(x1, x[static_cast<std::size_t>(b)] + dHalf);
    const PLFLT px[] = {xa, xb, xb, xa}, py[] = {y0, y0, y1, y1};
    plfill(4, px, py);
  }
  AxesLines();
  plcol0(kZero);
  plwidth(1.2);
  if (y0 < 0 && y1 > 0) pljoin(x0, 0, x1, 0);
  if (x0 < 0 && x1 > 0 && !data.bSeparationAxis) pljoin(0, y0, 0, y1);

  std::vector<PLFLT> y(static_cast<std::size_t>(nSamp));
  auto row = [&](int c) {
    for (int k = 0; k < nSamp; ++k)
      y[static_cast<std::size_t>(k)] =
          data.vfData[static_cast<std::size_t>(c) * static_cast<std::size_t>(nSamp) +
                      static_cast<std::size_t>(k)];
  };
  // The other channels, then the labelled ones on top, the greatest last.
  ImagePen pen(fig);
  plcol0(kOther);
  plwidth(1.5);
  for (int c = 0; c < nChan; ++c) {
    if (std::find(vLabelled.begin(), vLabelled.end(), c) != vLabelled.end()) continue;
    row(c);
    if (pen)
      pen.Line(x, y, kOther, 1.5);
    else
      Line(x, y);
  }
  for (int i = static_cast<int>(vLabelled.size()) - 1; i >= 0; --i) {
    const int c = vLabelled[static_cast<std::size_t>(i)];
    row(c);
    if (pen) {
      pen.Line(x, y, kFirstColour + i, 3);
    } else {
      plcol0(kFirstColour + i);
      plwidth(3);
      Line(x, y);
    }
  }
  // While the lines go into the image, the text around the plot area: none
  // of it touches the pixels of the lines.
  if (pen) pen.Start();
  AxesLabels();
  plmtex("b", 3.0, 0.5, 0.5, data.bSeparationAxis ? "Separation (ms)" : "Latency (ms)");
  plmtex("l", dLeft - 1.3, 0.5, 0.5, Text(AmplitudeLabel(data.sUnit), 40).c_str());
  fig.Title(data.sTitle);
  legend.Draw();
  if (pen) pen.Wait();

  // Each labelled channel named at its peak unless the name would cover
  // another one.
  const auto [fx, fy] = fig.CharFraction();
  PLFLT vx0, vx1, vy0, vy1;
  plgvpd(&vx0, &vx1, &vy0, &vy1);
  const double dCharX = fx / (vx1 - vx0) * (x1 - x0);  // one text line in world units
  const double dCharY = fy / (vy1 - vy0) * (y1 - y0);
  std::vector<std::array<double, 4>> placed;
  plschr(0, fig.Scale() * 0.85);
  for (std::size_t i = 0; i < vLabelled.size(); ++i) {
    const int c = vLabelled[i];
    row(c);
    int kPeak = 0;
    for (int k = 0; k < nSamp; ++k)
      if (std::isfinite(y[static_cast<std::size_t>(k)]) &&
          (!std::isfinite(y[static_cast<std::size_t>(kPeak)]) ||
           std::fabs(y[static_cast<std::size_t>(k)]) >
               std::fabs(y[static_cast<std::size_t>(kPeak)])))
        kPeak = k;
    const double xp = x[static_cast<std::size_t>(kPeak)], yp = y[static_cast<std::size_t>(kPeak)];
    if (!std::isfinite(yp)) continue;
    const std::string s = Text(data.vsChannel[static_cast<std::size_t>(c)], kMaxNameChars);
    const double w = (0.72 * static_cast<double>(Chars(s)) + 0.6) * dCharX * 0.85;
    const double h = 1.6 * dCharY * 0.85;  // the glyphs with room above and below
    const bool bRight = xp + 0.4 * dCharX + w < x1;
    const double xa = bRight ? xp + 0.4 * dCharX : xp - 0.4 * dCharX - w;
    if (xa < x0) continue;  // no room beside the peak: the legend names it
    const double dDir = yp >= 0 ? 1 : -1;
    bool bPut = false;
    for (int step = 0; step < 4 && !bPut; ++step) {
      const double yb = yp + dDir * (0.3 + 1.1 * step) * h - (dDir < 0 ? h : 0);
      if (yb < y0 || yb + h > y1) break;
      bool bFree = true;
      for (const auto& p : placed)
        if (xa < p[1] && xa + w > p[0] && yb < p[3] && yb + h > p[2]) bFree = false;
      if (!bFree) continue;
      placed.push_back({xa, xa + w, yb, yb + h});
      // A white ground keeps the name readable over the traces.
      plcol0(kWhite);
      const PLFLT bx[] = {xa, xa + w, xa + w, xa}, by[] = {yb, yb, yb + h, yb + h};
      plfill(4, bx, by);
      plcol0(kFirstColour + static_cast<int>(i));
      const PLFLT px = xp, py = yp;
      plpoin(1, &px, &py, 17);
      plptex(bRight ? xa : xa + w, yb + 0.3 * h, 1, 0, bRight ? 0.0 : 1.0, s.c_str());
      bPut = true;
    }
  }
  plschr(0, fig.Scale());
  plcol0(kBlack);
  plwidth(1.2);
  plbox("bc", 0, 0, "bc", 0, 0);  // frame over the data
  fig.Finish();
}

void PlotSurface(const SurfaceFigureData& data, const std::string& sFile,
                 const FigureStyle& style) {
  const std::size_t nRows = data.vdSeparation.size();
  const int nSamp = data.nSamp;
  if (nRows < 1 || nSamp < 1 || data.vfData.size() != nRows * static_cast<std::size_t>(nSamp))
    throw ecError(kPrefix + sFile + ": no data to draw (" + std::to_string(nRows) +
                  " separations x " + std::to_string(nSamp) + " samples, " +
                  std::to_string(data.vfData.size()) + " values)");
  if (!(data.dSampleRate > 0) || !std::isfinite(data.dSampleRate) ||
      !std::isfinite(data.dStartLatency))
    throw ecError(kPrefix + sFile + ": invalid sampling rate or first latency");
  for (std::size_t s = 0; s < nRows; ++s)
    if (!std::isfinite(data.vdSeparation[s]) ||
        (s > 0 && !(data.vdSeparation[s] > data.vdSeparation[s - 1])))
      throw ecError(kPrefix + sFile + ": the separations must be finite and increasing");

  // Cell edges: half a sample around each latency, half-way between
  // neighbouring separations (irregular separations keep their places).
  const double dT = 1000.0 / data.dSampleRate;
  std::vector<PLFLT> xg(static_cast<std::size_t>(nSamp) + 1), yg(nRows + 1);
  for (int k = 0; k <= nSamp; ++k)
    xg[static_cast<std::size_t>(k)] = data.dStartLatency * 1000.0 + (k - 0.5) * dT;
  std::vector<double> ys(nRows);
  for (std::size_t s = 0; s < nRows; ++s) ys[s] = data.vdSeparation[s] * 1000.0;
  const double dGap = nRows > 1 ? ys[1] - ys[0] : dT;
  const double dGapEnd = nRows > 1 ? ys[nRows - 1] - ys[nRows - 2] : dT;
  yg[0] = ys[0] - dGap / 2;
  for (std::size_t s = 1; s < nRows; ++s) yg[s] = (ys[s - 1] + ys[s]) / 2;
  yg[nRows] = ys[nRows - 1] + dGapEnd / 2;

  double dMax = 0;
  for (float f : data.vfData)
    if (std::isfinite(f)) dMax = std::max(dMax, std::fabs(double(f)));
  if (dMax == 0) dMax = 1;
  // Image indexed [latency][separation]; missing values lie outside the
  // drawn range and stay blank.
  std::vector<PLFLT> vImage(static_cast<std::size_t>(nSamp) * nRows);
  std::vector<const PLFLT*> vColumns(static_cast<std::size_t>(nSamp));
  for (int k = 0; k < nSamp; ++k) {
    vColumns[static_cast<std::size_t>(k)] = vImage.data() + static_cast<std::size_t>(k) * nRows;
    for (std::size_t s = 0; s < nRows; ++s) {
      const float f =
          data.vfData[s * static_cast<std::size_t>(nSamp) + static_cast<std::size_t>(k)];
      vImage[static_cast<std::size_t>(k) * nRows + s] = std::isfinite(f) ? f : 4 * dMax;
    }
  }

  const double x0 = xg.front(), x1 = xg.back(), y0 = yg.front(), y1 = yg.back();
  g_xTicks = Ticks::For(x0, x1, 8);
  g_yTicks = Ticks::For(y0, y1, 6);
  Ticks zTicks = Ticks::For(-dMax, dMax, 6);

  Figure fig(sFile, style);
  // Diverging scale: blue below zero, white at zero, red above.
  const PLFLT pos[] = {0.0, 0.5, 1.0}, r[] = {0.13, 1.0, 0.70}, g[] = {0.40, 1.0, 0.09},
              b[] = {0.67, 1.0, 0.17};
  plscmap1n(256);
  plscmap1l(1, 3, pos, r, g, b, nullptr);
  const double dLeft = 0.62 * static_cast<double>(g_yTicks.Widest(y0, y1)) + 3.8;
  const double dRight = 0.62 * static_cast<double>(zTicks.Widest(-dMax, dMax)) + 9.0;
  fig.Viewport(dLeft, dRight, 4.2, 3.2);
  g_xTicks = FitTicks(x0, x1, AxisChars());
  plwind(x0, x1, y0, y1);

  PLcGrid grid;
  grid.xg = xg.data();
  grid.yg = yg.data();
  grid.zg = nullptr;
  grid.nx = nSamp + 1;
  grid.ny = static_cast<PLINT>(nRows) + 1;
  grid.nz = 0;
  plimagefr(vColumns.data(), nSamp, static_cast<PLINT>(nRows), x0, x1, y0, y1, -dMax, dMax, -dMax,
            dMax, pltr1, &grid);

  plcol0(kBlack);
  plwidth(1.2);
  plbox("bcnsto", g_xTicks.dStep, 2, "bcnstvo", g_yTicks.dStep, 2);
  plcol0(kZero);
  if (x0 < 0 && x1 > 0) pljoin(0, y0, 0, y1);
  plcol0(kBlack);
  plmtex("b", 3.0, 0.5, 0.5, "Latency (ms)");
  plmtex("l", dLeft - 1.3, 0.5, 0.5, "Separation (ms)");
  fig.Title(data.sTitle);

  // Colour bar beside the image.
  const std::string sLabel = Text(AmplitudeLabel(data.sUnit), 40);
  const char* labels[] = {sLabel.c_str()};
  const PLINT labelOpts[] = {PL_COLORBAR_LABEL_RIGHT};
  const char* axisOpts[] = {"bcvtm"};
  const PLFLT ticks[] = {zTicks.dStep};
  const PLINT subTicks[] = {2};
  const PLINT nValues[] = {2};
  const PLFLT range[] = {-dMax, dMax};
  const PLFLT* values[] = {range};
  PLFLT w = 0, h = 0;
  plcolorbar(&w, &h, PL_COLORBAR_IMAGE, PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 0.025, 0.0, 0.035,
             1.0, kWhite, kBlack, 1, 0, 0, 0, 0, 1, labelOpts, labels, 1, axisOpts, ticks, subTicks,
             nValues, values);
  fig.Finish();
}

namespace {
// A relative change is never negative; negative values (the convergence
// measure's mark for "undefined") and non-finite ones leave a gap.
bool IsChange(double d) { return std::isfinite(d) && d >= 0; }
}  // namespace

void PlotConvergence(const ConvergenceFigureData& data, const std::string& sFile,
                     const FigureStyle& style) {
  std::size_t nIter = 0;
  bool bLog = true, bAny = false;
  double yLo = std::numeric_limits<double>::infinity(), yHi = -yLo;
  for (const ConvergenceSeries& s : data.vSeries) {
    if (!s.vnIteration.empty()) {
      if (s.vnIteration.size() != s.vdChange.size())
        throw ecError(kPrefix + sFile + ": " + std::to_string(s.vnIteration.size()) +
                      " iteration numbers for " + std::to_string(s.vdChange.size()) + " values");
      for (std::size_t k = 0; k < s.vnIteration.size(); ++k)
        if (s.vnIteration[k] < 1 || s.vnIteration[k] > 1000000 ||
            (k > 0 && s.vnIteration[k] <= s.vnIteration[k - 1]))
          throw ecError(kPrefix + sFile + ": iteration numbers must increase from 1");
    }
    nIter = std::max(nIter, s.vnIteration.empty() ? s.vdChange.size()
                                                  : static_cast<std::size_t>(s.vnIteration.back()));
    for (double d : s.vdChange) {
      if (!IsChange(d)) continue;
      bAny = true;
      if (!(d > 0)) bLog = false;
      yLo = std::min(yLo, d);
      yHi = std::max(yHi, d);
    }
  }
  if (!bAny) throw ecError(kPrefix + sFile + ": no convergence values to draw");
  const bool bCriterion = data.dCriterion > 0 && std::isfinite(data.dCriterion);
  if (bCriterion) {
    yLo = std::min(yLo, data.dCriterion);
    yHi = std::max(yHi, data.dCriterion);
  }
  auto tr = [&](double d) { return bLog ? std::log10(d) : d; };
  double y0, y1;
  if (bLog) {
    y0 = std::floor(std::log10(yLo));
    y1 = std::ceil(std::log10(yHi));
    if (y1 <= y0) y1 = y0 + 1;
    // A little room, so that values and the criterion on a decade are not
    // hidden by the frame.
    const double dPad = 0.04 * (y1 - y0);
    y0 -= dPad;
    y1 += dPad;
  } else {
    std::tie(y0, y1) = Padded(yLo, yHi, 0.08);
  }
  const double x0 = 0.5, x1 = static_cast<double>(nIter) + 0.5;
  g_xTicks = Ticks::For(1, std::max<double>(2, static_cast<double>(nIter)), 8);
  g_xTicks.dStep = std::max(1.0, std::round(g_xTicks.dStep));
  g_xTicks.nDecimals = 0;
  g_xTicks.bExponent = false;
  g_yTicks = bLog ? Ticks{1, 0, false} : Ticks::For(y0, y1, 6);

  Legend legend;
  for (std::size_t i = 0; i < data.vSeries.size(); ++i)
    legend.AddLine(data.vSeries[i].sName, kFirstColour + static_cast<int>(i % kColours), 3);
  if (bCriterion) legend.AddLine("criterion", kBlack, 1.5, 2);

  Figure fig(sFile, style);
  const double dLeft = bLog ? 5.8 : 0.62 * static_cast<double>(g_yTicks.Widest(y0, y1)) + 3.8;
  fig.Viewport(dLeft, legend.Width() + 1.5, 4.2, 3.2);
  plwind(x0, x1, y0, y1);
  plcol0(kGrid);
  plwidth(1);
  plbox("g", g_xTicks.dStep, 0, bLog ? "gl" : "g", g_yTicks.dStep, 0);
  plcol0(kBlack);
  plwidth(1.2);
  plbox("bcnsto", g_xTicks.dStep, 0, bLog ? "bcnstlv" : "bcnstvo", g_yTicks.dStep, bLog ? 0 : 2);
  if (bCriterion) {
    pllsty(2);
    plwidth(1.5);
    pljoin(x0, tr(data.dCriterion), x1, tr(data.dCriterion));
    pllsty(1);
  }
  for (std::size_t i = 0; i < data.vSeries.size(); ++i) {
    const ConvergenceSeries& s = data.vSeries[i];
    std::vector<PLFLT> x, y;
    for (std::size_t k = 0; k < s.vdChange.size(); ++k) {
      const double dIter = s.vnIteration.empty() ? static_cast<double>(k + 1)
                                                 : static_cast<double>(s.vnIteration[k]);
      // Iterations without a value break the line.
      if (!x.empty() && dIter > x.back() + 1.5) {
        x.push_back(x.back() + 1);
        y.push_back(std::numeric_limits<double>::quiet_NaN());
      }
      x.push_back(dIter);
      y.push_back(IsChange(s.vdChange[k]) ? tr(s.vdChange[k])
                                          : std::numeric_limits<double>::quiet_NaN());
    }
    plcol0(kFirstColour + static_cast<int>(i % kColours));
    plwidth(3);
    Line(x, y);
    // Points large enough to be seen where a value stands alone.
    plssym(0, 2.0 * fig.Scale());
    for (std::size_t k = 0; k < x.size(); ++k)
      if (std::isfinite(y[k])) plpoin(1, &x[k], &y[k], 17);
    plssym(0, 1.0);
  }
  plcol0(kBlack);
  plmtex("b", 3.0, 0.5, 0.5, "Iteration");
  plmtex("l", dLeft - 1.3, 0.5, 0.5, "Relative change");
  fig.Title(data.sTitle);
  legend.Draw();
  fig.Finish();
}

namespace {

void Preload() {
  (void)FcInit();
  // PLplot's cairo driver and the libraries it brings (pango, glib,
  // harfbuzz...) too: the figures' processes then find them loaded rather
  // than each loading them (some 4 ms each). Loading them starts no threads,
  // so forking stays safe; the handle is kept for good.
  if (const char* sDir = plGetDrvDir()) {
    const std::string sDriver = std::string(sDir) + "/cairo.so";
    (void)::dlopen(sDriver.c_str(), RTLD_LAZY);
  }
}

const FigureApi kApi = {
    kFigureApiVersion,
    [](const LatencyFigureData& data, const ButterflyOptions& options, const std::string& sFile,
       const FigureStyle& style, int nThreads) {
      g_nDrawThreads = nThreads;
      PlotButterfly(data, options, sFile, style);
    },
    [](const SurfaceFigureData& data, const std::string& sFile, const FigureStyle& style,
       int nThreads) {
      g_nDrawThreads = nThreads;
      PlotSurface(data, sFile, style);
    },
    [](const ConvergenceFigureData& data, const std::string& sFile, const FigureStyle& style,
       int nThreads) {
      g_nDrawThreads = nThreads;
      PlotConvergence(data, sFile, style);
    },
    [] {
      try {
        Preload();
      } catch (...) {
        // Each figure then loads what it needs.
      }
    },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const FigureApi* ervm_figure_api() {
  return &kApi;
}
