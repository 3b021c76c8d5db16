// The icon's picture, drawn for one pixel size.
#pragma once

#include <cstdint>
#include <vector>

namespace quillora::icongen {

// `size` × `size` pixels, row by row from the top, 4 bytes each: red,
// green, blue, alpha (straight alpha).
struct Picture {
  int size = 0;
  std::vector<uint8_t> rgba;
};

enum class Variant { kNormal, kPaused };

// A white key cap with a black barcode on a dark rounded square; kNormal
// adds the red scan line across it. Edges that should look sharp (the
// key cap, the bars, the line) sit on whole pixels, so that even 16 px
// shows separate bars; curves are anti-aliased by their pixel coverage.
// REQUIRES: 16 <= size <= 1024.
Picture Draw(int size, Variant variant);

}  // namespace quillora::icongen
