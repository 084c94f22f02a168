#include "LineRaster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
      m_jClip1(m_nHeight),
      m_j1(m_nHeight) {}

void LineRaster::SetClip(double x0, double y0, double x1, double y1) {
  // The pixels whose centres i + 0.5 lie in [x0, x1]: i from ceil(x0 - 0.5)
  // to floor(x1 - 0.5).
  m_i0 = CeilIn(x0 - 0.5, 0, m_nWidth);
  m_i1 = std::max(m_i0, FloorIn(x1 - 0.5, -1, m_nWidth - 1) + 1);
  m_jClip0 = CeilIn(y0 - 0.5, 0, m_nHeight);
  m_jClip1 = std::max(m_jClip0, FloorIn(y1 - 0.5, -1, m_nHeight - 1) + 1);
  SetRows(m_jClip0, m_jClip1);
}

void LineRaster::SetRows(int j0, int j1) {
  m_j0 = std::clamp(j0, m_jClip0, m_jClip1);
  m_j1 = std::clamp(j1, m_j0, m_jClip1);
  // The coverage buffer spans the rows drawn: made anew for the next line.
  m_vCover.clear();
  m_vSpan.clear();
}

void LineRaster::Segment(double ax, double ay, double bx, double by, double dReach) {
  // Nothing within reach of the rows drawn (cutting to the clip below only
  // shortens the segment).
  if (std::min(ay, by) - dReach - 0.5 >= m_j1 || std::max(ay, by) + dReach - 0.5 < m_j0) return;
  // Only what comes within reach of the clip's pixels matters; cut to the
  // clip, never to the rows, so that every pixel is computed alike whatever
  // rows are drawn.
  if (!ClipSegment(ax, ay, bx, by, m_i0 - dReach, m_jClip0 - dReach, m_i1 + dReach,
                   m_jClip1 + dReach))
    return;
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  const double invDy = std::fabs(dy) < 1e-12 ? 0.0 : 1 / dy;
  // Rows whose centres come within reach of the segment.
  const int j0 = CeilIn(std::min(ay, by) - dReach - 0.5, m_j0, m_j1);
  const int j1 = FloorIn(std::max(ay, by) + dReach - 0.5, m_j0 - 1, m_j1 - 1) + 1;
  // Per pixel in single precision relative to the segment's start: the
  // clipped segment lies within the image and a pixel or two around it. A
  // segment too short for its inverse squared length in single precision is
  // its first point.
  const float fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
  const float fInvLen2 = len2 > 1e-30 ? static_cast<float>(1 / len2) : 0.0f;
  const float fReach = static_cast<float>(dReach);
  if (j0 >= j1) return;
  m_jLo = std::min(m_jLo, j0);
  m_jHi = std::max(m_jHi, j1);
#if defined(__SSE2__)
  const __m128 vdx = _mm_set1_ps(fdx), vdy = _mm_set1_ps(fdy), vInv = _mm_set1_ps(fInvLen2),
               vReach = _mm_set1_ps(fReach), vZero = _mm_setzero_ps(), vOne = _mm_set1_ps(1.0f),
               v255 = _mm_set1_ps(255.0f), vHalf = _mm_set1_ps(0.5f);
  const __m128 vLane = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);
  const __m128i viLane = _mm_set_epi32(3, 2, 1, 0);
#endif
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
    std::uint8_t* pCover = m_vCover.data() + static_cast<std::size_t>(j - m_j0) * m_nCoverStride;
    const float py = static_cast<float>(yc - ay);
    const float px0 = static_cast<float>(i0 + 0.5 - ax);
#if defined(__SSE2__)
    // Four pixels at a time, the same operations as one at a time below;
    // lanes past the row's last pixel count as uncovered (the row's padding
    // takes their bytes).
    const __m128 vpy = _mm_set1_ps(py), vpyy = _mm_set1_ps(py * fdy), vpx0 = _mm_set1_ps(px0);
    for (int i = i0; i < i1; i += 4) {
      const __m128 px =
          _mm_add_ps(vpx0, _mm_add_ps(_mm_set1_ps(static_cast<float>(i - i0)), vLane));
      __m128 t = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(px, vdx), vpyy), vInv);
      t = _mm_max_ps(_mm_min_ps(t, vOne), vZero);
      const __m128 ex = _mm_sub_ps(px, _mm_mul_ps(t, vdx));
      const __m128 ey = _mm_sub_ps(vpy, _mm_mul_ps(t, vdy));
      __m128 cover =
          _mm_sub_ps(vReach, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey))));
      cover = _mm_max_ps(_mm_min_ps(cover, vOne), vZero);
      __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(cover, v255), vHalf));
      q = _mm_and_si128(q, _mm_cmplt_epi32(viLane, _mm_set1_epi32(i1 - i)));
      q = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
      std::uint8_t* pc = pCover + (i - m_i0);
      std::int32_t old;
      std::memcpy(&old, pc, 4);
      const std::int32_t now = _mm_cvtsi128_si32(_mm_max_epu8(q, _mm_cvtsi32_si128(old)));
      std::memcpy(pc, &now, 4);
    }
#else
    for (int i = i0; i < i1; ++i) {
      const float px = px0 + static_cast<float>(i - i0);
      const float t = std::clamp((px * fdx + py * fdy) * fInvLen2, 0.0f, 1.0f);
      const float ex = px - t * fdx, ey = py - t * fdy;
      const float cover = std::clamp(fReach - std::sqrt(ex * ex + ey * ey), 0.0f, 1.0f);
      const auto q = static_cast<std::uint8_t>(cover * 255 + 0.5f);
      std::uint8_t& c = pCover[i - m_i0];
      c = std::max(c, q);
    }
#endif
  }
}

void LineRaster::Polyline(const double* px, const double* py, std::size_t n, double dWidth,
                          std::uint32_t rgb) {
  if (n < 2 || m_i0 >= m_i1 || m_j0 >= m_j1) return;
  if (m_vCover.empty()) {
    // Rows padded by four bytes for the four-pixel steps.
    m_nCoverStride = static_cast<std::size_t>(m_i1 - m_i0) + 4;
    m_vCover.assign(m_nCoverStride * static_cast<std::size_t>(m_j1 - m_j0), 0);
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
  // A pixel takes old + (ink - old) * c per channel, rounded; an uncovered
  // one (c = 0) keeps its value, so groups of pixels need no test of each.
  auto blend = [r, g, b](unsigned char* p, std::uint8_t q) {
    const float c = q / 255.0f;
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    const float r0 = static_cast<float>((v >> 16) & 0xff), g0 = static_cast<float>((v >> 8) & 0xff),
                b0 = static_cast<float>(v & 0xff);
    auto mix = [c](float old, float ink) {
      return static_cast<std::uint32_t>(old + (ink - old) * c + 0.5f);  // both within 0 .. 255
    };
    v = (v & 0xff000000u) | (mix(r0, r) << 16) | (mix(g0, g) << 8) | mix(b0, b);
    std::memcpy(p, &v, 4);
  };
#if defined(__SSE2__)
  const __m128 vr = _mm_set1_ps(r), vg = _mm_set1_ps(g), vb = _mm_set1_ps(b),
               v255 = _mm_set1_ps(255.0f), vHalf = _mm_set1_ps(0.5f);
  const __m128i vFF = _mm_set1_epi32(0xff), vAlpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  // Four pixels, each as blend() above.
  auto blend4 = [&](unsigned char* p, const std::uint8_t* pq) {
    std::int32_t q4;
    std::memcpy(&q4, pq, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i qi = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(q4), zero), zero);
    const __m128 c = _mm_div_ps(_mm_cvtepi32_ps(qi), v255);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto mix = [&](__m128i old, __m128 ink) {
      const __m128 o = _mm_cvtepi32_ps(old);
      return _mm_cvttps_epi32(_mm_add_ps(_mm_add_ps(o, _mm_mul_ps(_mm_sub_ps(ink, o), c)), vHalf));
    };
    const __m128i nr = mix(_mm_and_si128(_mm_srli_epi32(v, 16), vFF), vr);
    const __m128i ng = mix(_mm_and_si128(_mm_srli_epi32(v, 8), vFF), vg);
    const __m128i nb = mix(_mm_and_si128(v, vFF), vb);
    const __m128i out = _mm_or_si128(_mm_or_si128(_mm_and_si128(v, vAlpha), _mm_slli_epi32(nr, 16)),
                                     _mm_or_si128(_mm_slli_epi32(ng, 8), nb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), out);
  };
#endif
  for (int j = m_jLo; j < m_jHi; ++j) {
    Span& sp = m_vSpan[static_cast<std::size_t>(j - m_j0)];
    std::uint8_t* pCover = m_vCover.data() + static_cast<std::size_t>(j - m_j0) * m_nCoverStride;
    unsigned char* pRow = m_pData + static_cast<std::size_t>(j) * m_nStride;
    if (sp.i0 >= sp.i1) continue;  // a row within reach of a segment, but no pixel of it
    int i = sp.i0;
    // Most of a wide span is untouched: eight pixels at a time past it.
    for (; i <= sp.i1 - 8; i += 8) {
      std::uint8_t* pq = pCover + (i - m_i0);
      std::uint64_t w;
      std::memcpy(&w, pq, 8);
      if (w == 0) continue;
#if defined(__SSE2__)
      blend4(pRow + 4 * i, pq);
      blend4(pRow + 4 * (i + 4), pq + 4);
#else
      for (int k = 0; k < 8; ++k) blend(pRow + 4 * (i + k), pq[k]);
#endif
      std::memset(pq, 0, 8);
    }
    for (; i < sp.i1; ++i) {
      std::uint8_t& q = pCover[i - m_i0];
      if (q == 0) continue;
      blend(pRow + 4 * i, q);
      q = 0;
    }
    sp = Span{};
  }
  m_jLo = m_j1;
  m_jHi = m_j0;
}
