// PNG files of figures' images: what a PNG reader gets back, the same file
// for any number of threads, and failures named.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PngWriter.h"

namespace fs = std::filesystem;

namespace {

std::vector<char> Bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(PngWriterTest, ReadsBackAsWrittenAndIsTheSameForAnyNumberOfThreads) {
  const fs::path dir = fs::temp_directory_path() / ("ervm_png_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Sizes around the strips of rows the rows are compressed in, and a row
  // stride wider than the row; flat white with lines and noise as figures
  // have, and rubbish in the unused top byte of every pixel.
  struct Size {
    int w, h;
  };
  for (const Size sz :
       {Size{1, 1}, Size{3, 2}, Size{300, 64}, Size{301, 65}, Size{97, 200}, Size{640, 1000}}) {
    SCOPED_TRACE(std::to_string(sz.w) + " x " + std::to_string(sz.h));
    const int nStride = 4 * sz.w + 12;
    std::vector<unsigned char> img(static_cast<std::size_t>(nStride) * sz.h, 0xEE);
    std::uint32_t seed = 7;
    for (int j = 0; j < sz.h; ++j)
      for (int i = 0; i < sz.w; ++i) {
        seed = seed * 1664525u + 1013904223u;
        std::uint32_t v = 0x00ffffff;
        if ((i + 2 * j) % 37 < 3) v = 0x001f77b4;
        if (j % 50 > 40) v = seed >> 8;
        v |= (seed & 0xff) << 24;
        std::memcpy(img.data() + static_cast<std::size_t>(j) * nStride + 4 * i, &v, 4);
      }
    std::vector<std::vector<char>> vFiles;
    for (int nThreads : {1, 3, 16}) {
      const fs::path f = dir / ("t" + std::to_string(nThreads) + ".png");
      ASSERT_EQ(WritePngRgb24(f.string().c_str(), img.data(), nStride, sz.w, sz.h, nThreads), "");
      vFiles.push_back(Bytes(f));

      png_image pi{};
      pi.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_file(&pi, f.string().c_str())) << pi.message;
      ASSERT_EQ(static_cast<int>(pi.width), sz.w);
      ASSERT_EQ(static_cast<int>(pi.height), sz.h);
      pi.format = PNG_FORMAT_RGB;
      std::vector<unsigned char> px(PNG_IMAGE_SIZE(pi));
      ASSERT_TRUE(png_image_finish_read(&pi, nullptr, px.data(), 0, nullptr)) << pi.message;
      // libpng reports checksum failures as warnings only.
      EXPECT_EQ(pi.warning_or_error, 0) << pi.message;
      for (int j = 0; j < sz.h; ++j)
        for (int i = 0; i < sz.w; ++i) {
          std::uint32_t v;
          std::memcpy(&v, img.data() + static_cast<std::size_t>(j) * nStride + 4 * i, 4);
          const unsigned char* p = px.data() + 3 * (static_cast<std::size_t>(j) * sz.w + i);
          ASSERT_EQ(p[0], (v >> 16) & 0xff) << i << "," << j;
          ASSERT_EQ(p[1], (v >> 8) & 0xff) << i << "," << j;
          ASSERT_EQ(p[2], v & 0xff) << i << "," << j;
        }
    }
    EXPECT_EQ(vFiles[0], vFiles[1]);
    EXPECT_EQ(vFiles[0], vFiles[2]);
  }
  fs::remove_all(dir);
}

TEST(PngWriterTest, SaysWhatWentWrong) {
  std::vector<unsigned char> img(4 * 4 * 4, 0xff);
  EXPECT_EQ(WritePngRgb24("/nonexistent-folder/x.png", img.data(), 16, 4, 4, 2),
            "cannot be written");
  EXPECT_EQ(WritePngRgb24("/dev/full", img.data(), 16, 4, 4, 2),
            "cannot be written completely (disk full?)");
  EXPECT_EQ(WritePngRgb24("x.png", img.data(), 16, 0, 4, 2), "has no pixels");
}
