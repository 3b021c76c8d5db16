// The PNG picture of a symbol. The only file that compiles stb_image_write.

#include <string>
#include <vector>

#include "qr/internal.h"
#include "qr/qr.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace quillora::qr::internal {
namespace {

// Pixel rows repeat in runs of one module's height, so the Up filter alone
// compresses about as well as stb's per-row search of all five filters, in
// half the time. Set before main and never written again, so the writers
// on several threads only read it.
[[maybe_unused]] const bool kUpFilterChosen = (stbi_write_force_png_filter = 2, true);

constexpr unsigned char kBlack = 0;
constexpr unsigned char kWhite = 255;

void AppendToString(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

bool IsSquare(const Matrix& m) {
  for (const auto& row : m)
    if (row.size() != m.size()) return false;
  return !m.empty();
}

// For each pixel along an axis, the symbol module it shows; values outside
// 0..n-1 are quiet zone. Every module gets the same whole number of
// pixels, the largest that fits with the quiet zone; the pixels left over
// widen the quiet zone, split between both sides.
std::vector<int> ModuleOfPixel(int symbol_modules, int size_px) {
  const int span = symbol_modules + 2 * kQuietZone;
  const int scale = size_px / span;
  const int margin = (size_px - scale * span) / 2 + kQuietZone * scale;
  std::vector<int> out(size_px);
  for (int p = 0; p < size_px; ++p) out[p] = p < margin ? -1 : (p - margin) / scale;
  return out;
}

}  // namespace

Result<std::string> RenderPNG(const Matrix& modules, int size_px) {
  if (!IsSquare(modules)) return Status::Error("qr: the symbol is not square");
  const int n = static_cast<int>(modules.size());
  const int min_px = n + 2 * kQuietZone;
  if (size_px < min_px || size_px > kMaxImagePixels) {
    return Status::Error("qr: image size " + std::to_string(size_px) + " is out of range (" +
                         std::to_string(min_px) + " to " + std::to_string(kMaxImagePixels) +
                         " pixels for this symbol)");
  }
  const std::vector<int> at = ModuleOfPixel(n, size_px);
  std::vector<unsigned char> pixels(static_cast<size_t>(size_px) * size_px, kWhite);
  for (int y = 0; y < size_px; ++y) {
    if (at[y] < 0 || at[y] >= n) continue;
    const std::vector<bool>& row = modules[at[y]];
    unsigned char* out = &pixels[static_cast<size_t>(y) * size_px];
    for (int x = 0; x < size_px; ++x)
      if (at[x] >= 0 && at[x] < n && row[at[x]]) out[x] = kBlack;
  }
  std::string png;
  if (stbi_write_png_to_func(AppendToString, &png, size_px, size_px, 1, pixels.data(), size_px) == 0)
    return Status::Error("qr: PNG encoding failed");
  return png;
}

}  // namespace quillora::qr::internal
