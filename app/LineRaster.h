#pragma once
// Smoothed polylines of one opaque colour drawn straight into a 32-bit
// image (cairo's RGB24 layout: one little-endian word per pixel, 0x00RRGGBB).
// Used for pages of many channels' lines, where stroking every line through
// cairo takes most of a figure's time.
//
// Coordinates are in pixels, x to the right and y down; pixel (i, j) covers
// [i, i + 1) x [j, j + 1). A pixel's coverage is taken from the distance d of
// its centre to the nearest segment of the line: 1 up to (w - 1) / 2, falling
// linearly to 0 at (w + 1) / 2 for a line of width w (w >= 1). Across a line
// the coverages add up to its width at any slope. Within one polyline the
// greatest coverage of a pixel counts, so joins are not darkened by drawing
// twice. Only pixels whose centres lie inside the clip rectangle (and the
// image) are written; segments are cut to it first, so coordinates far
// outside, however large, cost nothing and are safe.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

class LineRaster {
 public:
  // The image is borrowed: nStride bytes per row, nHeight rows.
  LineRaster(unsigned char* pData, int nStride, int nWidth, int nHeight);

  // Drawing is limited to [x0, x1] x [y0, y1] (pixels); the whole image
  // until set. Resets the rows to the whole clip.
  void SetClip(double x0, double y0, double x1, double y1);

  // Drawing is limited further to the image rows [j0, j1): what is drawn
  // there is exactly what the clip alone gives there, so rasters on
  // separate bands of rows of one image can draw the same lines side by
  // side, on threads of their own.
  void SetRows(int j0, int j1);

  // Points (px[i], py[i]), i < n, joined in order; n < 2 draws nothing, and
  // a segment with a non-finite end is left out.
  void Polyline(const double* px, const double* py, std::size_t n, double dWidth,
                std::uint32_t rgb);

 private:
  void Segment(double ax, double ay, double bx, double by, double dReach);

  unsigned char* m_pData;
  int m_nStride, m_nWidth, m_nHeight;
  // Clip as whole pixels [m_i0, m_i1) x [m_jClip0, m_jClip1), and the rows
  // drawn, [m_j0, m_j1) within them.
  int m_i0 = 0, m_i1 = 0, m_jClip0 = 0, m_jClip1 = 0, m_j0 = 0, m_j1 = 0;
  // Coverage of the current polyline over the clip, in 255ths, pixel (i, j)
  // at (j - m_j0) * m_nCoverStride + i - m_i0; per row of the clip the columns
  // [i0, i1) it reached, and the rows [m_jLo, m_jHi) its segments came
  // within reach of, to blend and reset. Rows are padded by four bytes.
  struct Span {
    int i0 = std::numeric_limits<int>::max(), i1 = 0;
  };
  std::vector<std::uint8_t> m_vCover;
  std::size_t m_nCoverStride = 0;
  std::vector<Span> m_vSpan;
  int m_jLo = 0, m_jHi = 0;
};
