// The icons as the program carries them: the .ico structure, every image a
// PNG of its size with real alpha, the pixmaps equal to the PNGs, the red
// scan line only in the normal icon, and bars that stay apart at every
// size, 16 px included.

#include "icons/icons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace quillora::icons {
namespace {

// A decoded picture: size * size pixels, row by row from the top, 4 bytes each in the order red,
// green, blue, alpha.
struct Image {
  int size = 0;
  std::vector<uint8_t> rgba;

  // Checks no bounds: x and y must lie in 0 to size - 1. In a 16 px image, At(2, 1) points at byte
  // (1 * 16 + 2) * 4 = 72.
  const uint8_t* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * size + x) * 4]; }
};

// What one icon must look like. `sizes` is in file order, and `scan_line` tells whether red pixels
// are required or forbidden.
struct IconCase {
  const char* name;
  std::string_view ico;
  std::span<const Pixmap> pixmaps;
  std::vector<int> sizes;
  bool scan_line;
};

std::vector<IconCase> Cases() {
  return {
      {"normal", NormalIco(), NormalPixmaps(), {16, 20, 24, 32, 40, 48, 64, 128, 256}, true},
      {"paused", PausedIco(), PausedPixmaps(), {16, 20, 24, 32, 48}, false},
  };
}

// Reads a little-endian number of up to 4 bytes, highest byte first: 00 01 gives 1, then 1 << 8 |
// 0 = 256. The cast keeps bytes from 0x80 up from being sign-extended. The caller checks that the
// bytes exist.
uint32_t Le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Checks the icon file's structure and decodes its images, in file order.
void ReadIco(std::string_view ico, std::vector<Image>* out) {
  // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(Le(ico, 0, 2), 0u) << "reserved";
  EXPECT_EQ(Le(ico, 2, 2), 1u) << "type: icon";
  // The header takes 6 bytes and each entry 16, so nine images give a table end of 6 + 16 * 9 =
  // 150.
  const size_t count = Le(ico, 4, 2), table_end = 6 + 16 * count;
  ASSERT_GE(ico.size(), table_end);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    SCOPED_TRACE("entry " + std::to_string(i));
    // One byte can't hold 256, so the format writes that size as 0.
    const int width = Le(ico, e, 1) == 0 ? 256 : static_cast<int>(Le(ico, e, 1));
    const int height = Le(ico, e + 1, 1) == 0 ? 256 : static_cast<int>(Le(ico, e + 1, 1));
    EXPECT_EQ(Le(ico, e + 2, 1), 0u) << "palette colours";
    EXPECT_EQ(Le(ico, e + 4, 2), 1u) << "planes";
    EXPECT_EQ(Le(ico, e + 6, 2), 32u) << "bits per pixel";
    const size_t bytes = Le(ico, e + 8, 4), offset = Le(ico, e + 12, 4);
    // Image data must start behind the table and end inside the file; substr would otherwise throw
    // or quietly cut the image short.
    ASSERT_GE(offset, table_end);
    ASSERT_LE(offset + bytes, ico.size());
    const std::string_view png = ico.substr(offset, bytes);
    ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    const auto* data = reinterpret_cast<const stbi_uc*>(png.data());
    int w = 0, h = 0, channels = 0;
    ASSERT_TRUE(stbi_info_from_memory(data, static_cast<int>(png.size()), &w, &h, &channels));
    // This count comes from the PNG itself. The load below asks for 4 channels and would add an
    // opaque alpha to an RGB image, hiding the lack of one.
    EXPECT_EQ(channels, 4) << "RGBA, 8 bits each";
    stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(png.size()), &w, &h, &channels, 4);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    Image image{w, std::vector<uint8_t>(pixels, pixels + static_cast<size_t>(w) * h * 4)};
    // Freed before the checks below, since a failing one returns at once and would leak the
    // buffer.
    stbi_image_free(pixels);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    ASSERT_EQ(w, h);
    out->push_back(std::move(image));
  }
}

// Any visible pixel can count as red, while dark and white must be fully opaque. Brightness from
// 60 to 200 is neither dark nor white, so a blurred grey edge doesn't pass for a gap or a bar.
bool IsRed(const uint8_t* p) { return p[3] > 0 && p[0] > 150 && p[1] < 100 && p[2] < 100; }
bool IsDark(const uint8_t* p) { return p[3] == 255 && std::max({p[0], p[1], p[2]}) < 60; }
bool IsWhite(const uint8_t* p) { return p[3] == 255 && std::min({p[0], p[1], p[2]}) > 200; }

// The most dark runs with white pixels right on both sides in any one row:
// bars that a viewer can tell apart.
int MostSeparateBars(const Image& image) {
  int most = 0;
  for (int y = 0; y < image.size; ++y) {
    int bars = 0;
    // Starts at 1 because the pixel to the left is read. For the row white, dark, dark, white,
    // dark, white, the runs at 1 and 4 both count, giving 2.
    for (int x = 1; x < image.size; ++x) {
      if (!IsDark(image.At(x, y)) || !IsWhite(image.At(x - 1, y))) continue;
      int end = x;
      while (end < image.size && IsDark(image.At(end, y))) ++end;
      // A run that reaches the right edge has no white pixel after it and isn't counted.
      if (end < image.size && IsWhite(image.At(end, y))) ++bars;
      // The loop's ++x then lands on `end`, the first pixel after the run.
      x = end - 1;
    }
    most = std::max(most, bars);
  }
  return most;
}

TEST(IconsTest, EveryImageIsA32BitPNGOfItsSizeWithAlpha) {
  for (const IconCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Image> images;
    ASSERT_NO_FATAL_FAILURE(ReadIco(c.ico, &images));
    std::vector<int> sizes;
    for (const Image& image : images) {
      sizes.push_back(image.size);
      // Rounded corners are see-through; the middle is opaque.
      const int mid = image.size / 2;
      // Less than half opaque rather than fully clear, which leaves room for a smoothed corner.
      EXPECT_LT(image.At(0, 0)[3], 128) << image.size << " px";
      EXPECT_EQ(image.At(mid, mid)[3], 255) << image.size << " px";
    }
    // Compares whole lists, so a missing, extra or misplaced size fails.
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(IconsTest, PixmapsAreTheSameImagesAsARGBInNetworkOrder) {
  for (const IconCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Image> images;
    ASSERT_NO_FATAL_FAILURE(ReadIco(c.ico, &images));
    // Must hold before the loop indexes both lists with the same i; the byte lengths are compared
    // below for the same reason.
    ASSERT_EQ(c.pixmaps.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      const Image& image = images[i];
      const Pixmap& pixmap = c.pixmaps[i];
      ASSERT_EQ(pixmap.size, image.size);
      ASSERT_EQ(pixmap.argb32.size(), image.rgba.size());
      // Counted instead of checked pixel by pixel, so a wrong image gives one failure and not up
      // to 65536 at 256 px.
      size_t differing = 0;
      for (size_t p = 0; p < image.rgba.size(); p += 4) {
        const auto* argb = reinterpret_cast<const uint8_t*>(pixmap.argb32.data() + p);
        const uint8_t* rgba = &image.rgba[p];
        // Alpha moves from last place to first: argb[0] is rgba[3], and the colours each shift up
        // by one.
        differing += argb[0] != rgba[3] || argb[1] != rgba[0] || argb[2] != rgba[1] || argb[3] != rgba[2];
      }
      EXPECT_EQ(differing, 0u) << image.size << " px";
    }
  }
}

TEST(IconsTest, ScanLineIsRedInEveryNormalImageAndAbsentWhenPaused) {
  for (const IconCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Image> images;
    ASSERT_NO_FATAL_FAILURE(ReadIco(c.ico, &images));
    for (const Image& image : images) {
      int red = 0;
      for (size_t p = 0; p < image.rgba.size(); p += 4) red += IsRed(&image.rgba[p]);
      if (c.scan_line) {
        // At least one line across the key cap's width.
        EXPECT_GE(red, image.size / 2) << image.size << " px";
      } else {
        EXPECT_EQ(red, 0) << image.size << " px";
      }
    }
  }
}

// The bars must show up side by side in a single row; counts from different rows aren't added up.
TEST(IconsTest, BarsStaySeparateAtEverySize) {
  for (const IconCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Image> images;
    ASSERT_NO_FATAL_FAILURE(ReadIco(c.ico, &images));
    for (const Image& image : images)
      EXPECT_GE(MostSeparateBars(image), 4) << image.size << " px: clearly black bars between white";
  }
}

}  // namespace
}  // namespace quillora::icons
