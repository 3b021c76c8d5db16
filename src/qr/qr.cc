#include "qr/qr.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "qr/internal.h"

namespace quillora::qr {
namespace internal {
namespace {

// ---- Tables for level M, from the standard -------------------------------

// Error-correction codewords in each block, by version.
constexpr std::array<uint8_t, kMaxVersion + 1> kEcPerBlock = {
    0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};

// Error-correction blocks, by version. When the codewords do not divide
// evenly, the last blocks hold one data codeword more than the first.
constexpr std::array<uint8_t, kMaxVersion + 1> kBlockCount = {
    0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

// Alignment pattern centres along either axis, by version (0 ends a row).
constexpr std::array<std::array<uint8_t, 7>, kMaxVersion + 1> kAlignment = {{
    {},
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
    {6, 30, 54},
    {6, 32, 58},
    {6, 34, 62},
    {6, 26, 46, 66},
    {6, 26, 48, 70},
    {6, 26, 50, 74},
    {6, 30, 54, 78},
    {6, 30, 56, 82},
    {6, 30, 58, 86},
    {6, 34, 62, 90},
    {6, 28, 50, 72, 94},
    {6, 26, 50, 74, 98},
    {6, 30, 54, 78, 102},
    {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110},
    {6, 30, 58, 86, 114},
    {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122},
    {6, 30, 54, 78, 102, 126},
    {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134},
    {6, 34, 60, 86, 112, 138},
    {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150},
    {6, 24, 50, 76, 102, 128, 154},
    {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162},
    {6, 26, 54, 82, 110, 138, 166},
    {6, 30, 58, 86, 114, 142, 170},
}};

constexpr uint16_t kLevelMBits = 0b00;
constexpr uint16_t kFormatMask = 0x5412;
constexpr uint16_t kFormatGenerator = 0x537;    // x^10 + x^8 + x^5 + x^4 + x^2 + x + 1
constexpr uint32_t kVersionGenerator = 0x1F25;  // x^12 + x^11 + x^10 + x^9 + x^8 + x^5 + x^2 + 1
constexpr uint32_t kByteModeIndicator = 0b0100;
constexpr std::array<uint8_t, 2> kPadBytes = {0xEC, 0x11};

// ---- GF(256) -------------------------------------------------------------

struct Field {
  std::array<uint8_t, 510> exp{};  // doubled so that exp[log a + log b] needs no modulo
  std::array<uint8_t, 256> log{};

  constexpr Field() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 510; ++i) exp[i] = exp[i - 255];
  }

  constexpr uint8_t Mul(uint8_t a, uint8_t b) const {
    return a == 0 || b == 0 ? 0 : exp[log[a] + log[b]];
  }
};
constexpr Field kField;

// Coefficients of (x - 2^0)(x - 2^1)...(x - 2^(n-1)), highest power first.
std::vector<uint8_t> Generator(int n) {
  std::vector<uint8_t> g = {1};
  for (int i = 0; i < n; ++i) {
    const uint8_t root = kField.exp[i];
    std::vector<uint8_t> next(g.size() + 1, 0);
    for (size_t j = 0; j < next.size(); ++j) {
      if (j < g.size()) next[j] = g[j];
      if (j >= 1) next[j] ^= kField.Mul(root, g[j - 1]);
    }
    g = std::move(next);
  }
  return g;
}

// ---- The module grid -----------------------------------------------------

class Grid {
 public:
  explicit Grid(int size)
      : size_(size), dark_(static_cast<size_t>(size) * size, 0), reserved_(dark_.size(), 0) {}

  int size() const { return size_; }
  bool dark(int row, int col) const { return dark_[Index(row, col)] != 0; }
  bool reserved(int row, int col) const { return reserved_[Index(row, col)] != 0; }

  void SetFunction(int row, int col, bool dark) {
    dark_[Index(row, col)] = dark;
    reserved_[Index(row, col)] = 1;
  }
  void SetData(int row, int col, bool dark) { dark_[Index(row, col)] = dark; }
  void Flip(int row, int col) { dark_[Index(row, col)] ^= 1; }

  size_t FreeModules() const {
    return static_cast<size_t>(std::count(reserved_.begin(), reserved_.end(), 0));
  }

  Matrix ToMatrix() const {
    Matrix m(size_, std::vector<bool>(size_));
    for (int r = 0; r < size_; ++r)
      for (int c = 0; c < size_; ++c) m[r][c] = dark(r, c);
    return m;
  }

 private:
  size_t Index(int row, int col) const { return static_cast<size_t>(row) * size_ + col; }

  int size_;
  std::vector<uint8_t> dark_;
  std::vector<uint8_t> reserved_;
};

// A 7 × 7 finder with its light separator, clipped at the symbol's edge.
void DrawFinder(Grid& g, int top, int left) {
  for (int dr = -1; dr <= 7; ++dr) {
    for (int dc = -1; dc <= 7; ++dc) {
      const int r = top + dr, c = left + dc;
      if (r < 0 || c < 0 || r >= g.size() || c >= g.size()) continue;
      const int ring = std::max(std::abs(dr - 3), std::abs(dc - 3));
      g.SetFunction(r, c, ring != 2 && ring != 4);
    }
  }
}

void DrawAlignment(Grid& g, int row, int col) {
  for (int dr = -2; dr <= 2; ++dr)
    for (int dc = -2; dc <= 2; ++dc)
      g.SetFunction(row + dr, col + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
}

void DrawFormat(Grid& g, int mask) {
  const uint16_t bits = FormatBits(mask);
  const int n = g.size();
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  // Around the top-left finder.
  for (int i = 0; i <= 5; ++i) g.SetFunction(i, 8, bit(i));
  g.SetFunction(7, 8, bit(6));
  g.SetFunction(8, 8, bit(7));
  g.SetFunction(8, 7, bit(8));
  for (int i = 9; i < 15; ++i) g.SetFunction(8, 14 - i, bit(i));
  // Split between the top-right and bottom-left finders.
  for (int i = 0; i < 8; ++i) g.SetFunction(8, n - 1 - i, bit(i));
  for (int i = 8; i < 15; ++i) g.SetFunction(n - 15 + i, 8, bit(i));
  g.SetFunction(n - 8, 8, true);  // the dark module, always dark
}

void DrawVersion(Grid& g, int version) {
  if (version < 7) return;
  const uint32_t bits = VersionBits(version);
  const int n = g.size();
  for (int i = 0; i < 18; ++i) {
    const bool dark = ((bits >> i) & 1) != 0;
    const int a = n - 11 + i % 3, b = i / 3;
    g.SetFunction(a, b, dark);  // above the bottom-left finder
    g.SetFunction(b, a, dark);  // left of the top-right finder
  }
}

// Every function pattern of `version`, with the format area reserved.
Grid FunctionPatterns(int version) {
  Grid g(SymbolSize(version));
  const int n = g.size();
  for (int i = 0; i < n; ++i) {
    g.SetFunction(6, i, i % 2 == 0);
    g.SetFunction(i, 6, i % 2 == 0);
  }
  DrawFinder(g, 0, 0);
  DrawFinder(g, 0, n - 7);
  DrawFinder(g, n - 7, 0);
  const std::vector<int> centres = AlignmentCenters(version);
  for (int r : centres) {
    for (int c : centres) {
      const bool under_finder = (r == 6 && c == 6) || (r == 6 && c == centres.back()) ||
                                (r == centres.back() && c == 6);
      if (!under_finder) DrawAlignment(g, r, c);
    }
  }
  DrawFormat(g, 0);
  DrawVersion(g, version);
  return g;
}

// Codewords of each version (data and error correction together): its
// free modules, eight to a codeword; the few left over are remainder bits.
const std::array<int, kMaxVersion + 1>& TotalCodewords() {
  static const std::array<int, kMaxVersion + 1> table = [] {
    std::array<int, kMaxVersion + 1> t{};
    for (int v = kMinVersion; v <= kMaxVersion; ++v)
      t[v] = static_cast<int>(FunctionPatterns(v).FreeModules() / 8);
    return t;
  }();
  return table;
}

int DataCodewords(int version) {
  return TotalCodewords()[version] - kEcPerBlock[version] * kBlockCount[version];
}

int CountBits(int version) { return version <= 9 ? 8 : 16; }

// ---- Data codewords ------------------------------------------------------

class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
  }
  size_t size() const { return bits_.size(); }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out(bits_.size() / 8, 0);
    for (size_t i = 0; i < out.size() * 8; ++i)
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

int SmallestVersion(size_t bytes) {
  for (int v = kMinVersion; v <= kMaxVersion; ++v)
    if (bytes <= ByteCapacity(v)) return v;
  return 0;
}

// Mode, count, the bytes, then terminator, bit padding and pad codewords up
// to the version's data capacity. REQUIRES: data fits `version`.
std::vector<uint8_t> DataStream(std::string_view data, int version) {
  const size_t capacity_bits = static_cast<size_t>(DataCodewords(version)) * 8;
  BitWriter w;
  w.Put(kByteModeIndicator, 4);
  w.Put(static_cast<uint32_t>(data.size()), CountBits(version));
  for (char c : data) w.Put(static_cast<uint8_t>(c), 8);
  w.Put(0, static_cast<int>(std::min<size_t>(4, capacity_bits - w.size())));
  w.Put(0, static_cast<int>((8 - w.size() % 8) % 8));
  std::vector<uint8_t> out = w.Bytes();
  for (size_t i = 0; out.size() < capacity_bits / 8; ++i) out.push_back(kPadBytes[i % 2]);
  return out;
}

// The data split into blocks, each followed by its error correction,
// interleaved codeword by codeword: data first, then error correction.
std::vector<uint8_t> Interleave(const std::vector<uint8_t>& data, int version) {
  const int blocks = kBlockCount[version];
  const int ec = kEcPerBlock[version];
  const int total = TotalCodewords()[version];
  const int short_blocks = blocks - total % blocks;
  const int short_data = total / blocks - ec;

  std::vector<std::vector<uint8_t>> data_blocks, ec_blocks;
  size_t at = 0;
  for (int b = 0; b < blocks; ++b) {
    const size_t len = short_data + (b < short_blocks ? 0 : 1);
    data_blocks.emplace_back(data.begin() + at, data.begin() + at + len);
    ec_blocks.push_back(ReedSolomon(data_blocks.back(), ec));
    at += len;
  }

  std::vector<uint8_t> out;
  out.reserve(total);
  for (int i = 0; i <= short_data; ++i)
    for (const auto& block : data_blocks)
      if (i < static_cast<int>(block.size())) out.push_back(block[i]);
  for (int i = 0; i < ec; ++i)
    for (const auto& block : ec_blocks) out.push_back(block[i]);
  return out;
}

// The codewords' bits, most significant first, up and down the column
// pairs from the right, around the function patterns; the vertical timing
// column is skipped. Modules left over stay light (remainder bits).
void PlaceCodewords(Grid& g, const std::vector<uint8_t>& codewords) {
  const int n = g.size();
  const size_t bit_count = codewords.size() * 8;
  size_t i = 0;
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int step = 0; step < n; ++step) {
      const int r = upward ? n - 1 - step : step;
      for (int c = right; c >= right - 1; --c) {
        if (g.reserved(r, c) || i >= bit_count) continue;
        g.SetData(r, c, ((codewords[i / 8] >> (7 - i % 8)) & 1) != 0);
        ++i;
      }
    }
  }
}

bool MaskHits(int mask, int r, int c) {
  switch (mask) {
    case 0: return (r + c) % 2 == 0;
    case 1: return r % 2 == 0;
    case 2: return c % 3 == 0;
    case 3: return (r + c) % 3 == 0;
    case 4: return (r / 2 + c / 3) % 2 == 0;
    case 5: return (r * c) % 2 + (r * c) % 3 == 0;
    case 6: return ((r * c) % 2 + (r * c) % 3) % 2 == 0;
    default: return ((r + c) % 2 + (r * c) % 3) % 2 == 0;
  }
}

Grid Masked(const Grid& unmasked, int mask) {
  Grid g = unmasked;
  for (int r = 0; r < g.size(); ++r)
    for (int c = 0; c < g.size(); ++c)
      if (!g.reserved(r, c) && MaskHits(mask, r, c)) g.Flip(r, c);
  DrawFormat(g, mask);
  return g;
}

// ---- Penalty -------------------------------------------------------------

// N1 and N3 along one row or column.
void ScoreLine(const std::vector<uint8_t>& line, Penalty& p) {
  const int n = static_cast<int>(line.size());
  int run = 1;
  for (int i = 1; i <= n; ++i) {
    if (i < n && line[i] == line[i - 1]) {
      ++run;
      continue;
    }
    if (run >= 5) p.runs += 3 + (run - 5);
    run = 1;
  }
  auto light = [&](int from, int to) {  // [from, to), outside counts as light
    for (int i = from; i < to; ++i)
      if (i >= 0 && i < n && line[i]) return false;
    return true;
  };
  static constexpr std::array<uint8_t, 7> kFinderLike = {1, 0, 1, 1, 1, 0, 1};
  for (int i = 0; i + 7 <= n; ++i) {
    if (!std::equal(kFinderLike.begin(), kFinderLike.end(), line.begin() + i)) continue;
    if (light(i - 4, i) || light(i + 7, i + 11)) p.finders += 40;
  }
}

Penalty ScoreGrid(const Grid& g) {
  const int n = g.size();
  Penalty p;
  std::vector<uint8_t> row(n), col(n);
  int dark = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      row[j] = g.dark(i, j);
      col[j] = g.dark(j, i);
      dark += row[j];
    }
    ScoreLine(row, p);
    ScoreLine(col, p);
  }
  for (int r = 0; r + 1 < n; ++r) {
    for (int c = 0; c + 1 < n; ++c) {
      const bool d = g.dark(r, c);
      if (g.dark(r, c + 1) == d && g.dark(r + 1, c) == d && g.dark(r + 1, c + 1) == d) p.blocks += 3;
    }
  }
  const int total = n * n;
  if (total > 0) p.balance = 10 * (std::abs(20 * dark - 10 * total) / total);
  return p;
}

Status TooLong(size_t bytes) {
  return Status::Error("qr: data too long (" + std::to_string(bytes) + " bytes, at most " +
                       std::to_string(kMaxBytes) + " at level M)");
}

// The unmasked symbol for `data`, or the too-long error.
Result<Grid> Unmasked(std::string_view data) {
  Result<std::vector<uint8_t>> codewords = Codewords(data);
  if (!codewords.ok()) return codewords.status();
  Grid g = FunctionPatterns(SmallestVersion(data.size()));
  PlaceCodewords(g, *codewords);
  return g;
}

}  // namespace

std::vector<int> AlignmentCenters(int version) {
  std::vector<int> out;
  for (uint8_t c : kAlignment[version])
    if (c != 0) out.push_back(c);
  return out;
}

std::vector<uint8_t> ReedSolomon(const std::vector<uint8_t>& data, int ec_count) {
  const std::vector<uint8_t> g = Generator(ec_count);
  std::vector<uint8_t> rem(ec_count, 0);
  for (uint8_t byte : data) {
    const uint8_t factor = byte ^ rem[0];
    std::move(rem.begin() + 1, rem.end(), rem.begin());
    rem.back() = 0;
    for (int k = 0; k < ec_count; ++k) rem[k] ^= kField.Mul(g[k + 1], factor);
  }
  return rem;
}

uint16_t FormatBits(int mask) {
  const uint32_t data = (kLevelMBits << 3) | static_cast<uint32_t>(mask);
  uint32_t rem = data << 10;
  for (int bit = 14; bit >= 10; --bit)
    if (rem & (1u << bit)) rem ^= uint32_t{kFormatGenerator} << (bit - 10);
  return static_cast<uint16_t>(((data << 10) | rem) ^ kFormatMask);
}

uint32_t VersionBits(int version) {
  const uint32_t data = static_cast<uint32_t>(version);
  uint32_t rem = data << 12;
  for (int bit = 17; bit >= 12; --bit)
    if (rem & (1u << bit)) rem ^= kVersionGenerator << (bit - 12);
  return (data << 12) | rem;
}

size_t ByteCapacity(int version) {
  const int bits = DataCodewords(version) * 8 - 4 - CountBits(version);
  return static_cast<size_t>(bits / 8);
}

Result<std::vector<uint8_t>> Codewords(std::string_view data) {
  const int version = SmallestVersion(data.size());
  if (version == 0) return TooLong(data.size());
  return Interleave(DataStream(data, version), version);
}

Result<Matrix> EncodeMatrixWithMask(std::string_view data, int mask) {
  if (mask < 0 || mask >= kMaskCount) return Status::Error("qr: no mask " + std::to_string(mask));
  Result<Grid> g = Unmasked(data);
  if (!g.ok()) return g.status();
  return Masked(*g, mask).ToMatrix();
}

Penalty Score(const Matrix& modules) {
  const int n = static_cast<int>(modules.size());
  Grid g(n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n && c < static_cast<int>(modules[r].size()); ++c) g.SetData(r, c, modules[r][c]);
  return ScoreGrid(g);
}

}  // namespace internal

Result<Matrix> EncodeMatrix(std::string_view data) {
  using namespace internal;
  Result<Grid> unmasked = Unmasked(data);
  if (!unmasked.ok()) return unmasked.status();
  Grid best = Masked(*unmasked, 0);
  int best_score = ScoreGrid(best).total();
  for (int mask = 1; mask < kMaskCount; ++mask) {
    Grid g = Masked(*unmasked, mask);
    const int score = ScoreGrid(g).total();
    if (score < best_score) {
      best = std::move(g);
      best_score = score;
    }
  }
  return best.ToMatrix();
}

Result<std::string> EncodePNG(std::string_view data, int size_px) {
  Result<Matrix> m = EncodeMatrix(data);
  if (!m.ok()) return m.status();
  return internal::RenderPNG(*m, size_px);
}

}  // namespace quillora::qr
