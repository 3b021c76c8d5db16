// QR codes for the pairing picture: text in, PNG out.
//
// The data is encoded in byte mode at error-correction level M (about 15%
// of the symbol may be lost) in the smallest version, 1 to 40, that holds
// it. All eight data masks are tried and the one with the lowest ISO/IEC
// 18004 penalty (rules N1 to N4) is kept; ties go to the lower mask number.
// The bytes are taken as they are: no character set is declared, so a
// reader that honours byte mode returns exactly the bytes given (a UTF-8
// pair link stays UTF-8).
//
// Thread safety: every function is a pure function of its arguments and
// may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace quillora::qr {

// The most bytes a symbol holds at level M (version 40).
inline constexpr size_t kMaxBytes = 2331;

// Light modules around the symbol in the picture, on every side.
inline constexpr int kQuietZone = 4;

// Bounds of EncodePNG's picture side.
inline constexpr int kMaxImagePixels = 4096;

// The modules of a symbol without its quiet zone, row by row; true is dark.
// Square: 17 + 4 × version modules on a side.
using Matrix = std::vector<std::vector<bool>>;

// The symbol for `data`. Fails only when the data does not fit version 40:
// "qr: data too long (N bytes, at most 2331 at level M)". Empty data is
// allowed (a version 1 symbol holding nothing).
Result<Matrix> EncodeMatrix(std::string_view data);

// The symbol for `data` as a PNG of `size_px` × `size_px` 8-bit grey
// pixels, black modules on white. Each module is a square of the same whole
// number of pixels, the largest for which the symbol and a quiet zone of
// kQuietZone modules fit; the pixels left over widen the quiet zone. Fails
// as EncodeMatrix does, and with
// "qr: image size N is out of range (M to 4096 pixels for this symbol)"
// when `size_px` is below one pixel per module (quiet zone included) or
// above kMaxImagePixels.
Result<std::string> EncodePNG(std::string_view data, int size_px = 320);

}  // namespace quillora::qr
