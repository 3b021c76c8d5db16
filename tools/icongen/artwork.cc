#include "artwork.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string_view>

namespace quillora::icongen {
namespace {

struct Color {
  float r, g, b, a;  // 0..1, straight alpha
};

constexpr Color Rgb(uint32_t rgb, float alpha = 1.0f) {
  return {((rgb >> 16) & 0xff) / 255.0f, ((rgb >> 8) & 0xff) / 255.0f, (rgb & 0xff) / 255.0f, alpha};
}

constexpr Color kGround = Rgb(0x222936);
constexpr Color kCapEdge = Rgb(0x9aa3b1);
constexpr Color kCapFace = Rgb(0xffffff);
constexpr Color kBar = Rgb(0x0e1116);
constexpr Color kLaser = Rgb(0xee2b24);
constexpr Color kLaserGlowOuter = Rgb(0xee2b24, 0.12f);
constexpr Color kLaserGlowInner = Rgb(0xee2b24, 0.22f);

// A rectangle with rounded corners in pixel coordinates: pixel (i, j) is
// the unit square [i, i+1] × [j, j+1]. r = 0 gives a plain rectangle.
struct RoundRect {
  double x0, y0, x1, y1, r;

  bool Contains(double x, double y) const {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double dx = std::max({x0 + r - x, x - (x1 - r), 0.0});
    const double dy = std::max({y0 + r - y, y - (y1 - r), 0.0});
    return dx * dx + dy * dy <= r * r;
  }
};

// Premultiplied colour per pixel, painted shape by shape.
class Canvas {
 public:
  explicit Canvas(int size) : size_(size), px_(static_cast<size_t>(size) * size * 4, 0.0f) {}

  // Paints `c` over every pixel by the fraction of the pixel that lies
  // inside `shape`.
  void Fill(const RoundRect& shape, Color c) {
    const int i0 = std::max(0, static_cast<int>(std::floor(shape.x0)));
    const int j0 = std::max(0, static_cast<int>(std::floor(shape.y0)));
    const int i1 = std::min(size_, static_cast<int>(std::ceil(shape.x1)));
    const int j1 = std::min(size_, static_cast<int>(std::ceil(shape.y1)));
    for (int j = j0; j < j1; ++j)
      for (int i = i0; i < i1; ++i) Blend(i, j, c, Coverage(shape, i, j));
  }

  Picture Finish() const {
    Picture out{size_, std::vector<uint8_t>(px_.size())};
    for (size_t p = 0; p < px_.size(); p += 4) {
      const float a = px_[p + 3];
      for (int k = 0; k < 3; ++k) out.rgba[p + k] = ToByte(a > 0 ? px_[p + k] / a : 0.0f);
      out.rgba[p + 3] = ToByte(a);
    }
    return out;
  }

 private:
  // The shapes are convex, so a pixel whose four corners are inside is
  // inside whole; other pixels are sampled on a 16 × 16 grid.
  static float Coverage(const RoundRect& s, int i, int j) {
    if (s.Contains(i, j) && s.Contains(i + 1, j) && s.Contains(i, j + 1) && s.Contains(i + 1, j + 1))
      return 1.0f;
    constexpr int kGrid = 16;
    int inside = 0;
    for (int v = 0; v < kGrid; ++v)
      for (int u = 0; u < kGrid; ++u)
        inside += s.Contains(i + (u + 0.5) / kGrid, j + (v + 0.5) / kGrid);
    return static_cast<float>(inside) / (kGrid * kGrid);
  }

  void Blend(int i, int j, Color c, float coverage) {
    const float a = c.a * coverage;
    if (a <= 0) return;
    float* p = &px_[(static_cast<size_t>(j) * size_ + i) * 4];
    p[0] = c.r * a + p[0] * (1 - a);
    p[1] = c.g * a + p[1] * (1 - a);
    p[2] = c.b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }

  static uint8_t ToByte(float v) {
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  }

  int size_;
  std::vector<float> px_;
};

// Decorative barcodes, '1' a dark module and '0' a light one, of many
// lengths so that each size finds one that fills its space evenly.
constexpr std::string_view kBarcodes[] = {
    "101101011",
    "1011010011",
    "11010110101",
    "110100101011",
    "1101001011011",
    "11010011010011",
    "110100111010011",
    "11010011101001011",
    "1101001110100101101",
    "11010011101011001101011",
    "110100111010110011010110011",
    "1101001110101100110101101001011",
};

// The narrowest module a size may draw, in pixels: one pixel where pixels
// are scarce, wider where single-pixel bars would look like hairlines.
double MinModule(int size) {
  if (size < 32) return 1.0;
  if (size < 128) return 2.0;
  return 2.5;
}

int Round(double v) { return static_cast<int>(std::lround(v)); }

struct BarcodeFit {
  std::string_view code;
  double module = 0;  // pixels
};

// The barcode that covers most of `width` pixels with modules at least
// MinModule wide, centred on whole pixels (equal margins); among equals,
// the one with more modules. Modules narrower than 3 pixels are whole
// pixels, or neighbouring bars would blur into grey.
BarcodeFit FitBarcode(int size, int width) {
  BarcodeFit best{kBarcodes[0], 1.0};
  double best_used = 0;
  for (std::string_view code : kBarcodes) {
    double module = static_cast<double>(width) / code.size();
    if (module < 3) module = std::floor(module);
    const double used = module * code.size();
    const bool centred = module >= 3 || static_cast<int>(width - used) % 2 == 0;
    if (module < MinModule(size) || !centred || used < best_used) continue;
    best = {code, module};
    best_used = used;
  }
  return best;
}

// The bars of the barcode that fills [x0, x1] × [y0, y1], centred.
void DrawBarcode(Canvas& canvas, int size, int x0, int x1, int y0, int y1) {
  const BarcodeFit fit = FitBarcode(size, x1 - x0);
  const std::string_view code = fit.code;
  const double left = x0 + (x1 - x0 - fit.module * code.size()) / 2;
  for (size_t k = 0; k < code.size(); ++k) {
    if (code[k] != '1') continue;
    size_t end = k;
    while (end < code.size() && code[end] == '1') ++end;
    canvas.Fill({static_cast<double>(Round(left + k * fit.module)), static_cast<double>(y0),
                 static_cast<double>(Round(left + end * fit.module)), static_cast<double>(y1), 0},
                kBar);
    k = end;
  }
}

}  // namespace

Picture Draw(int size, Variant variant) {
  assert(size >= 16 && size <= 1024);
  const double s = size;
  Canvas canvas(size);

  // The dark square, with a small margin once there are pixels to spare.
  const double margin = size / 32;
  canvas.Fill({margin, margin, s - margin, s - margin, 0.2 * (s - 2 * margin)}, kGround);

  // The key cap: a grey base whose lower edge shows below the white top.
  const int cap_left = Round(s * 0.125), cap_right = size - cap_left, cap_top = cap_left;
  const int cap_bottom = size - Round(s * 0.14);
  const int face_bottom = cap_bottom - std::max(1, Round(s * 0.05));
  const int face_inset = size / 64;  // the top is a little narrower than the base
  const double cap_radius = 0.13 * s;
  canvas.Fill({double(cap_left), double(cap_top), double(cap_right), double(cap_bottom), cap_radius},
              kCapEdge);
  canvas.Fill({double(cap_left + face_inset), double(cap_top), double(cap_right - face_inset),
               double(face_bottom), cap_radius - face_inset},
              kCapFace);

  // The barcode on the top face.
  const int pad = std::max(1, Round(s * 0.07)), vpad = std::max(1, Round(s * 0.09));
  const int bars_top = cap_top + vpad, bars_bottom = face_bottom - vpad;
  DrawBarcode(canvas, size, cap_left + face_inset + pad, cap_right - face_inset - pad, bars_top,
              bars_bottom);

  // The scan line across the bars' middle, reaching a little past the cap.
  if (variant == Variant::kNormal) {
    const int thick = std::max(1, Round(s * 0.06));
    const int top = Round((bars_top + bars_bottom - thick) / 2.0);
    const int reach = std::max(1, Round(s * 0.05));
    const double x0 = cap_left - reach, x1 = cap_right + reach;
    if (size >= 48) {
      // A soft glow: two translucent bands, the wider one fainter.
      canvas.Fill({x0, top - thick * 1.0, x1, top + thick * 2.0, thick * 1.5}, kLaserGlowOuter);
      canvas.Fill({x0, top - thick * 0.5, x1, top + thick * 1.5, double(thick)}, kLaserGlowInner);
      canvas.Fill({x0, double(top), x1, double(top + thick), thick / 2.0}, kLaser);
    } else {
      canvas.Fill({x0, double(top), x1, double(top + thick), 0}, kLaser);
    }
  }
  return canvas.Finish();
}

}  // namespace quillora::icongen
