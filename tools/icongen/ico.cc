#include "ico.h"

#include <cassert>
#include <cstdint>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace quillora::icongen {
namespace {

void AppendToString(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The format is little-endian throughout.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

constexpr uint32_t kDirSize = 6, kEntrySize = 16;

}  // namespace

std::string EncodePNG(const Picture& picture) {
  std::string png;
  if (stbi_write_png_to_func(AppendToString, &png, picture.size, picture.size, 4, picture.rgba.data(),
                             picture.size * 4) == 0)
    return {};
  return png;
}

std::string PackIco(const std::vector<IcoImage>& images) {
  assert(!images.empty() && images.size() <= 0xffff);
  std::string out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // type: icon
  Put16(out, static_cast<uint32_t>(images.size()));
  uint32_t offset = kDirSize + kEntrySize * static_cast<uint32_t>(images.size());
  for (const IcoImage& image : images) {
    assert(image.size >= 1 && image.size <= 256);
    const char side = static_cast<char>(image.size == 256 ? 0 : image.size);
    out.push_back(side);  // width
    out.push_back(side);  // height
    out.push_back(0);     // colours in a palette: none
    out.push_back(0);     // reserved
    Put16(out, 1);        // planes
    Put16(out, 32);       // bits per pixel
    Put32(out, static_cast<uint32_t>(image.png.size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(image.png.size());
  }
  for (const IcoImage& image : images) out += image.png;
  return out;
}

}  // namespace quillora::icongen
