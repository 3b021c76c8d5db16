// The encoder's inner steps, exposed for tests and the benchmark only; the
// rest of the program uses qr.h. Same thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "qr/qr.h"

namespace quillora::qr::internal {

inline constexpr int kMinVersion = 1;
inline constexpr int kMaxVersion = 40;
inline constexpr int kMaskCount = 8;

inline constexpr int SymbolSize(int version) { return 17 + 4 * version; }

// Centre coordinates of the alignment patterns of `version` along either
// axis (ascending; empty for version 1). REQUIRES: 1 <= version <= 40.
std::vector<int> AlignmentCenters(int version);

// The Reed-Solomon error-correction codewords of `data` over GF(256) with
// the field polynomial 0x11d and the generator whose roots are
// 2^0 .. 2^(ec_count-1). REQUIRES: 1 <= ec_count <= 254.
std::vector<uint8_t> ReedSolomon(const std::vector<uint8_t>& data, int ec_count);

// The 15 format bits for level M and `mask` (BCH-coded, XORed with 0x5412).
uint16_t FormatBits(int mask);

// The 18 version bits (BCH-coded). REQUIRES: 7 <= version <= 40.
uint32_t VersionBits(int version);

// The bytes that `version` holds in byte mode at level M.
// REQUIRES: 1 <= version <= 40.
size_t ByteCapacity(int version);

// The codewords that the symbol for `data` carries, in placement order:
// the data (mode, count, bytes, terminator, padding) split into blocks, then
// interleaved, then the blocks' error correction interleaved. Fails as
// EncodeMatrix does.
Result<std::vector<uint8_t>> Codewords(std::string_view data);

// EncodeMatrix with the data mask fixed to `mask` (0..7) instead of chosen
// by penalty; a mask outside 0..7 fails with "qr: no mask N".
Result<Matrix> EncodeMatrixWithMask(std::string_view data, int mask);

// The ISO/IEC 18004 penalty of a square symbol, rule by rule:
//   runs     N1: each row or column run of 5 + i same-coloured modules
//            scores 3 + i;
//   blocks   N2: each 2 × 2 block of one colour scores 3 (blocks overlap);
//   finders  N3: each dark:light:dark:light:dark run of 1:1:3:1:1 with four
//            light modules before or after it scores 40 (outside the
//            symbol counts as light, as the quiet zone is);
//   balance  N4: 10 for each full 5% that the dark share departs from 50%.
struct Penalty {
  int runs = 0;
  int blocks = 0;
  int finders = 0;
  int balance = 0;
  int total() const { return runs + blocks + finders + balance; }
};
Penalty Score(const Matrix& modules);

// The PNG of `modules` as EncodePNG draws it.
Result<std::string> RenderPNG(const Matrix& modules, int size_px);

}  // namespace quillora::qr::internal
