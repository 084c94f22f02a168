#include "LineRaster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// floor / ceil of a coordinate as an index limited to [lo, hi]; far-off and
// huge values end at the limits instead of overflowing an int.
int FloorIn(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;  // also NaN
  if (v >= hi) return hi;
  const int k = static_cast<int>(v);  // towards zero
  return k > v ? k - 1 : k;
}
int CeilIn(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;
  if (v >= hi) return hi;
  const int k = static_cast<int>(v);
  return k < v ? k + 1 : k;
}

// Cuts the segment a-b to the rectangle [x0, x1] x [y0, y1] (Liang and
// Barsky); false when nothing of it is inside. Worked on half the
// differences, which stay finite for any finite ends. The ends that come
// out lie in the rectangle up to rounding (which can be large only for
// absurdly large input), and the loops that draw are bounded by the clip.
bool ClipSegment(double& ax, double& ay, double& bx, double& by, double x0, double y0, double x1,
                 double y1) {
  const double hx = 0.5 * bx - 0.5 * ax, hy = 0.5 * by - 0.5 * ay;
  double s0 = 0, s1 = 2;  // point = a + s h
  auto edge = [&](double p, double q) {
    if (p == 0) return q >= 0;
    const double s = q / p;
    if (p < 0)
      s0 = std::max(s0, s);
    else
      s1 = std::min(s1, s);
    return s0 <= s1;
  };
  if (!edge(-hx, ax - x0) || !edge(hx, x1 - ax) || !edge(-hy, ay - y0) || !edge(hy, y1 - ay))
    return false;
  const double cx = ax + s1 * hx, cy = ay + s1 * hy;
  ax += s0 * hx;
  ay += s0 * hy;
  bx = cx;
  by = cy;
  return true;
}

}  // namespace

LineRaster::LineRaster(unsigned char* pData, int nStride, int nWidth, int nHeight)
    : m_pData(pData),
      m_nStride(nStride),
      m_nWidth(std::max(0, nWidth)),
      m_nHeight(std::max(0, nHeight)),
      m_i1(m_nWidth),
      m_j1(m_nHeight) {}

void LineRaster::SetClip(double x0, double y0, double x1, double y1) {
  // The pixels whose centres i + 0.5 lie in [x0, x1]: i from ceil(x0 - 0.5)
  // to floor(x1 - 0.5).
  m_i0 = CeilIn(x0 - 0.5, 0, m_nWidth);
  m_i1 = std::max(m_i0, FloorIn(x1 - 0.5, -1, m_nWidth - 1) + 1);
  m_j0 = CeilIn(y0 - 0.5, 0, m_nHeight);
  m_j1 = std::max(m_j0, FloorIn(y1 - 0.5, -1, m_nHeight - 1) + 1);
  // The coverage buffer spans the clip: made anew for the next line.
  m_vCover.clear();
  m_vSpan.clear();
}

void LineRaster::Segment(double ax, double ay, double bx, double by, double dReach) {
  // Only what comes within reach of the clip's pixels matters.
  if (!ClipSegment(ax, ay, bx, by, m_i0 - dReach, m_j0 - dReach, m_i1 + dReach, m_j1 + dReach))
    return;
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  const double invDy = std::fabs(dy) < 1e-12 ? 0.0 : 1 / dy;
  // Rows whose centres come within reach of the segment.
  const int j0 = CeilIn(std::min(ay, by) - dReach - 0.5, m_j0, m_j1);
  const int j1 = FloorIn(std::max(ay, by) + dReach - 0.5, m_j0 - 1, m_j1 - 1) + 1;
  // Per pixel in single precision relative to the segment's start: the
  // clipped segment lies within the image and a pixel or two around it.
  const float fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
  const float fInvLen2 = len2 > 0 ? static_cast<float>(1 / len2) : 0.0f;
  const float fReach = static_cast<float>(dReach);
  for (int j = j0; j < j1; ++j) {
    const double yc = j + 0.5;
    // Columns: the part of the segment within reach vertically, widened by
    // the reach (no point outside it is nearer than the reach).
    double xa, xb;
    if (invDy == 0) {
      if (std::fabs(ay - yc) >= dReach) continue;
      xa = std::min(ax, bx);
      xb = std::max(ax, bx);
    } else {
      double t0 = (yc - dReach - ay) * invDy, t1 = (yc + dReach - ay) * invDy;
      if (t0 > t1) std::swap(t0, t1);
      t0 = std::max(t0, 0.0);
      t1 = std::min(t1, 1.0);
      if (t0 > t1) continue;
      xa = ax + t0 * dx;
      xb = ax + t1 * dx;
      if (xa > xb) std::swap(xa, xb);
    }
    const int i0 = CeilIn(xa - dReach - 0.5, m_i0, m_i1);
    const int i1 = FloorIn(xb + dReach - 0.5, m_i0 - 1, m_i1 - 1) + 1;
    if (i0 >= i1) continue;
    Span& sp = m_vSpan[static_cast<std::size_t>(j - m_j0)];
    sp.i0 = std::min(sp.i0, i0);
    sp.i1 = std::max(sp.i1, i1);
    m_jLo = std::min(m_jLo, j);
    m_jHi = std::max(m_jHi, j + 1);
    std::uint8_t* pCover = m_vCover.data() + static_cast<std::size_t>(j - m_j0) * (m_i1 - m_i0);
    const float py = static_cast<float>(yc - ay);
    const float px0 = static_cast<float>(i0 + 0.5 - ax);
    for (int i = i0; i < i1; ++i) {
      const float px = px0 + static_cast<float>(i - i0);
      const float t = std::clamp((px * fdx + py * fdy) * fInvLen2, 0.0f, 1.0f);
      const float ex = px - t * fdx, ey = py - t * fdy;
      const float cover = std::clamp(fReach - std::sqrt(ex * ex + ey * ey), 0.0f, 1.0f);
      const auto q = static_cast<std::uint8_t>(cover * 255 + 0.5f);
      std::uint8_t& c = pCover[i - m_i0];
      c = std::max(c, q);
    }
  }
}

void LineRaster::Polyline(const double* px, const double* py, std::size_t n, double dWidth,
                          std::uint32_t rgb) {
  if (n < 2 || m_i0 >= m_i1 || m_j0 >= m_j1) return;
  if (m_vCover.empty()) {
    m_vCover.assign(static_cast<std::size_t>(m_i1 - m_i0) * static_cast<std::size_t>(m_j1 - m_j0),
                    0);
    m_vSpan.assign(static_cast<std::size_t>(m_j1 - m_j0), Span{});
    m_jLo = m_j1;
    m_jHi = m_j0;
  }
  const double w = std::max(1.0, dWidth);
  const double dReach = 0.5 * w + 0.5;
  for (std::size_t k = 1; k < n; ++k)
    if (std::isfinite(px[k - 1]) && std::isfinite(py[k - 1]) && std::isfinite(px[k]) &&
        std::isfinite(py[k]))
      Segment(px[k - 1], py[k - 1], px[k], py[k], dReach);

  const float r = static_cast<float>((rgb >> 16) & 0xff), g = static_cast<float>((rgb >> 8) & 0xff),
              b = static_cast<float>(rgb & 0xff);
  for (int j = m_jLo; j < m_jHi; ++j) {
    Span& sp = m_vSpan[static_cast<std::size_t>(j - m_j0)];
    std::uint8_t* pCover = m_vCover.data() + static_cast<std::size_t>(j - m_j0) * (m_i1 - m_i0);
    unsigned char* pRow = m_pData + static_cast<std::size_t>(j) * m_nStride;
    for (int i = sp.i0; i < sp.i1; ++i) {
      std::uint8_t& q = pCover[i - m_i0];
      if (q == 0) continue;
      const float c = q / 255.0f;
      q = 0;
      unsigned char* p = pRow + 4 * i;
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      const float r0 = static_cast<float>((v >> 16) & 0xff),
                  g0 = static_cast<float>((v >> 8) & 0xff), b0 = static_cast<float>(v & 0xff);
      auto mix = [c](float old, float ink) {
        return static_cast<std::uint32_t>(old + (ink - old) * c + 0.5f);  // both within 0 .. 255
      };
      v = (v & 0xff000000u) | (mix(r0, r) << 16) | (mix(g0, g) << 8) | mix(b0, b);
      std::memcpy(p, &v, 4);
    }
    sp = Span{};
  }
  m_jLo = m_j1;
  m_jHi = m_j0;
}
