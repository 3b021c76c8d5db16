// PNG and Windows icon (.ico) encoding of pictures.
#pragma once

#include <string>
#include <vector>

#include "artwork.h"

namespace quillora::icongen {

// The picture as an 8-bit RGBA PNG. Empty when encoding fails.
std::string EncodePNG(const Picture& picture);

// One image of an icon file: its side in pixels and its PNG bytes.
struct IcoImage {
  int size;
  std::string png;
};

// An .ico file holding the images in the order given: ICONDIR, one
// ICONDIRENTRY per image (32 bits per pixel, one plane; a side of 256 is
// written as 0, as the format requires), then the PNGs.
// REQUIRES: 1 <= images.size() <= 65535, every size in 1..256.
std::string PackIco(const std::vector<IcoImage>& images);

}  // namespace quillora::icongen
