#include "qr/qr.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "qr/internal.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace quillora::qr {
namespace {

using internal::SymbolSize;

// ---- Published values ----------------------------------------------------

// Bytes that each version holds in byte mode at level M (index = version).
constexpr std::array<size_t, 41> kPublishedCapacity = {
    0,    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,
    362,  412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125,
    1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

// Format information for level M, masks 0..7.
constexpr std::array<uint16_t, 8> kPublishedFormatM = {
    0b101010000010010, 0b101000100100101, 0b101111001111100, 0b101101101001011,
    0b100010111111001, 0b100000011001110, 0b100111110010111, 0b100101010100000};

struct VersionInfo {
  int version;
  uint32_t bits;
};
constexpr VersionInfo kPublishedVersionInfo[] = {
    {7, 0x07C94}, {8, 0x085BC}, {10, 0x0A4D3}, {21, 0x15683}, {32, 0x209D5}, {40, 0x28C69}};

// ---- Helpers -------------------------------------------------------------

// A pair-link-like text of exactly `n` bytes: URL parts mixed with two-,
// three- and four-byte UTF-8 characters, topped up with ASCII.
std::string Link(size_t n) {
  static const std::vector<std::string> kPieces = {
      "B\xC3\xBCro ",  "\xE6\x9D\xB1\xE4\xBA\xAC ", "https://quillora.example/pair#h=192.168.1.20:8790",
      "&n=Caf\xC3\xA9-PC \xE2\x9C\x93", "&c=Zm9vYmFy-_x", "\xF0\x9F\x93\xA6", "&f=q0OTkJlq1rOWvWP2"};
  std::string s;
  for (size_t i = 0; s.size() + kPieces[i % kPieces.size()].size() <= n; ++i) s += kPieces[i % kPieces.size()];
  while (s.size() < n) s.push_back(static_cast<char>('a' + s.size() % 26));
  return s;
}

Matrix Encode(std::string_view data) {
  Result<Matrix> m = EncodeMatrix(data);
  EXPECT_TRUE(m.ok()) << m.status().message();
  return m.ok() ? *m : Matrix{};
}

Matrix EncodeWithMask(std::string_view data, int mask) {
  Result<Matrix> m = internal::EncodeMatrixWithMask(data, mask);
  EXPECT_TRUE(m.ok()) << m.status().message();
  return m.ok() ? *m : Matrix{};
}

int VersionOf(const Matrix& m) { return (static_cast<int>(m.size()) - 17) / 4; }

// The two copies of the format information, bit 0 first.
std::array<uint16_t, 2> ReadFormat(const Matrix& m) {
  const int n = static_cast<int>(m.size());
  struct Cell {
    int r, c;
  };
  std::array<Cell, 15> first{}, second{};
  for (int i = 0; i < 15; ++i) {
    first[i] = i <= 5 ? Cell{i, 8} : i == 6 ? Cell{7, 8} : i == 7 ? Cell{8, 8} : i == 8 ? Cell{8, 7} : Cell{8, 14 - i};
    second[i] = i < 8 ? Cell{8, n - 1 - i} : Cell{n - 15 + i, 8};
  }
  std::array<uint16_t, 2> out{};
  for (int i = 0; i < 15; ++i) {
    out[0] |= static_cast<uint16_t>(m[first[i].r][first[i].c]) << i;
    out[1] |= static_cast<uint16_t>(m[second[i].r][second[i].c]) << i;
  }
  return out;
}

int MaskOf(const Matrix& m) {
  for (int mask = 0; mask < 8; ++mask)
    if (ReadFormat(m)[0] == kPublishedFormatM[mask]) return mask;
  return -1;
}

// The version information blocks: above the bottom-left finder, left of
// the top-right finder; bit 0 first.
std::array<uint32_t, 2> ReadVersion(const Matrix& m) {
  const int n = static_cast<int>(m.size());
  std::array<uint32_t, 2> out{};
  for (int i = 0; i < 18; ++i) {
    const int a = n - 11 + i % 3, b = i / 3;
    out[0] |= static_cast<uint32_t>(m[a][b]) << i;
    out[1] |= static_cast<uint32_t>(m[b][a]) << i;
  }
  return out;
}

Matrix Parse(const std::vector<std::string>& rows) {
  Matrix m;
  for (const std::string& row : rows) {
    m.emplace_back();
    for (char c : row) m.back().push_back(c == '#');
  }
  return m;
}

// Multiplication in GF(256) mod 0x11d, bit by bit, independent of the
// encoder's tables.
uint8_t GfMul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(r);
}

// The codeword polynomial (highest power first) at x.
uint8_t Evaluate(const std::vector<uint8_t>& poly, uint8_t x) {
  uint8_t y = 0;
  for (uint8_t c : poly) y = GfMul(y, x) ^ c;
  return y;
}

struct Png {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> grey;
};

uint32_t BigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The size from the IHDR chunk, then the pixels as stb_image reads them.
Png ReadPng(const std::string& bytes) {
  Png png;
  EXPECT_GE(bytes.size(), 33u);
  if (bytes.size() < 33) return png;
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  png.width = static_cast<int>(BigEndian32(bytes, 16));
  png.height = static_cast<int>(BigEndian32(bytes, 20));
  int w = 0, h = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                static_cast<int>(bytes.size()), &w, &h, &png.channels, 1);
  EXPECT_NE(pixels, nullptr) << "stb_image could not read the PNG";
  if (pixels == nullptr) return png;
  EXPECT_EQ(w, png.width);
  EXPECT_EQ(h, png.height);
  png.grey.assign(pixels, pixels + static_cast<size_t>(w) * h);
  stbi_image_free(pixels);
  return png;
}

// ---- Structure -----------------------------------------------------------

class StructureTest : public ::testing::TestWithParam<int> {};

TEST_P(StructureTest, FindersSeparatorsTimingAndDarkModule) {
  const int version = GetParam();
  const Matrix m = Encode(Link(kPublishedCapacity[version]));
  const int n = SymbolSize(version);
  ASSERT_EQ(static_cast<int>(m.size()), n);
  for (const auto& row : m) ASSERT_EQ(static_cast<int>(row.size()), n);

  const std::array<std::pair<int, int>, 3> corners = {{{0, 0}, {0, n - 7}, {n - 7, 0}}};
  for (auto [top, left] : corners) {
    for (int dr = -1; dr <= 7; ++dr) {
      for (int dc = -1; dc <= 7; ++dc) {
        const int r = top + dr, c = left + dc;
        if (r < 0 || c < 0 || r >= n || c >= n) continue;
        const int ring = std::max(std::abs(dr - 3), std::abs(dc - 3));
        EXPECT_EQ(m[r][c], ring <= 1 || ring == 3) << "finder at " << top << "," << left << " module " << r << "," << c;
      }
    }
  }
  for (int i = 8; i < n - 8; ++i) {
    EXPECT_EQ(m[6][i], i % 2 == 0) << "horizontal timing at column " << i;
    EXPECT_EQ(m[i][6], i % 2 == 0) << "vertical timing at row " << i;
  }
  EXPECT_TRUE(m[n - 8][8]) << "dark module";
}

TEST_P(StructureTest, AlignmentPatterns) {
  const int version = GetParam();
  const std::vector<int> centres = internal::AlignmentCenters(version);
  const int n = SymbolSize(version);
  if (version == 1) {
    EXPECT_TRUE(centres.empty());
    return;
  }
  // The table's own shape: 6 first, n - 7 last, the gaps after the first
  // equal and even.
  ASSERT_EQ(static_cast<int>(centres.size()), version / 7 + 2);
  EXPECT_EQ(centres.front(), 6);
  EXPECT_EQ(centres.back(), n - 7);
  for (size_t i = 2; i < centres.size(); ++i) {
    EXPECT_EQ(centres[i] - centres[i - 1], centres.back() - centres[centres.size() - 2]) << "version " << version;
    EXPECT_EQ((centres[i] - centres[i - 1]) % 2, 0);
  }

  const Matrix m = Encode(Link(kPublishedCapacity[version]));
  ASSERT_EQ(static_cast<int>(m.size()), n);
  for (int r : centres) {
    for (int c : centres) {
      if ((r == 6 && c == 6) || (r == 6 && c == n - 7) || (r == n - 7 && c == 6)) continue;
      for (int dr = -2; dr <= 2; ++dr)
        for (int dc = -2; dc <= 2; ++dc)
          EXPECT_EQ(m[r + dr][c + dc], std::max(std::abs(dr), std::abs(dc)) != 1)
              << "alignment at " << r << "," << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, StructureTest, ::testing::Range(1, 41));

TEST(FormatTest, BitsMatchThePublishedTableInBothCopies) {
  for (int mask = 0; mask < 8; ++mask) {
    EXPECT_EQ(internal::FormatBits(mask), kPublishedFormatM[mask]) << "mask " << mask;
    for (size_t bytes : {size_t{10}, size_t{300}}) {
      const Matrix m = EncodeWithMask(Link(bytes), mask);
      ASSERT_FALSE(m.empty());
      const std::array<uint16_t, 2> copies = ReadFormat(m);
      EXPECT_EQ(copies[0], kPublishedFormatM[mask]) << "mask " << mask << ", " << bytes << " bytes";
      EXPECT_EQ(copies[1], kPublishedFormatM[mask]) << "mask " << mask << ", " << bytes << " bytes";
    }
  }
}

TEST(VersionInfoTest, BitsMatchThePublishedTableInBothBlocks) {
  for (const VersionInfo& row : kPublishedVersionInfo) {
    EXPECT_EQ(internal::VersionBits(row.version), row.bits) << "version " << row.version;
    const Matrix m = Encode(Link(kPublishedCapacity[row.version]));
    ASSERT_EQ(VersionOf(m), row.version);
    const std::array<uint32_t, 2> blocks = ReadVersion(m);
    EXPECT_EQ(blocks[0], row.bits) << "bottom-left block, version " << row.version;
    EXPECT_EQ(blocks[1], row.bits) << "top-right block, version " << row.version;
  }
}

// ---- Reed-Solomon --------------------------------------------------------

TEST(ReedSolomonTest, StandardExampleOneM) {
  // "01234567" in numeric mode, version 1-M: data and error correction.
  const std::vector<uint8_t> data = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                                     0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  const std::vector<uint8_t> expected = {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55};
  EXPECT_EQ(internal::ReedSolomon(data, 10), expected);
}

TEST(CodewordsTest, ByteModeTerminatorAndPadding) {
  // "Hi" at 1-M: 0100, count 00000010, 'H' 01001000, 'i' 01101001,
  // terminator 0000, then the pad codewords alternate 0xEC, 0x11.
  std::vector<uint8_t> expected = {0x40, 0x24, 0x86, 0x90, 0xEC, 0x11, 0xEC, 0x11,
                                   0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  const std::vector<uint8_t> ec = internal::ReedSolomon(expected, 10);
  expected.insert(expected.end(), ec.begin(), ec.end());
  Result<std::vector<uint8_t>> codewords = internal::Codewords("Hi");
  ASSERT_TRUE(codewords.ok());
  EXPECT_EQ(*codewords, expected);
}

TEST(ReedSolomonTest, CodewordsVanishAtTheGeneratorRoots) {
  std::mt19937 rng(7);
  for (int ec : {7, 10, 16, 18, 22, 24, 26, 28, 30}) {
    std::vector<uint8_t> word(50 + ec % 7);
    for (auto& b : word) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> check = internal::ReedSolomon(word, ec);
    ASSERT_EQ(static_cast<int>(check.size()), ec);
    word.insert(word.end(), check.begin(), check.end());
    uint8_t root = 1;
    for (int i = 0; i < ec; ++i, root = GfMul(root, 2))
      EXPECT_EQ(Evaluate(word, root), 0) << "ec " << ec << ", root 2^" << i;
    word[3] ^= 0x40;  // one flipped bit is seen
    EXPECT_NE(Evaluate(word, 1), 0);
  }
}

// ---- Capacity and limits -------------------------------------------------

TEST(CapacityTest, LargestFitThenNextVersion) {
  for (int v = 1; v <= 40; ++v) {
    EXPECT_EQ(internal::ByteCapacity(v), kPublishedCapacity[v]) << "version " << v;
    EXPECT_EQ(VersionOf(Encode(Link(kPublishedCapacity[v]))), v) << kPublishedCapacity[v] << " bytes";
    if (v < 40) {
      EXPECT_EQ(VersionOf(Encode(Link(kPublishedCapacity[v] + 1))), v + 1) << kPublishedCapacity[v] + 1 << " bytes";
    }
  }
  EXPECT_EQ(VersionOf(Encode("")), 1);
}

TEST(CapacityTest, TooLongFails) {
  for (size_t bytes : {kMaxBytes + 1, size_t{5000}}) {
    const std::string expected =
        "qr: data too long (" + std::to_string(bytes) + " bytes, at most 2331 at level M)";
    Result<Matrix> m = EncodeMatrix(std::string(bytes, 'x'));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message(), expected);
    Result<std::string> png = EncodePNG(std::string(bytes, 'x'));
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.status().message(), expected);
  }
  EXPECT_EQ(internal::EncodeMatrixWithMask("x", 8).status().message(), "qr: no mask 8");
  EXPECT_EQ(internal::EncodeMatrixWithMask("x", -1).status().message(), "qr: no mask -1");
}

// ---- Penalty and mask choice ---------------------------------------------

TEST(PenaltyTest, RulesOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    internal::Penalty expected;
  };
  const std::vector<Case> cases = {
      // 5 × 5 light: 10 runs of 5, 16 blocks, 0% dark is 50% off.
      {"all light", {".....", ".....", ".....", ".....", "....."}, {30, 48, 0, 100}},
      {"checkerboard", {"#.#.#.", ".#.#.#", "#.#.#.", ".#.#.#", "#.#.#.", ".#.#.#"}, {0, 0, 0, 0}},
      // Row 0 has a run of 7 (3 + 2) and runs of 2; nothing else runs.
      {"run of seven",
       {"#######.", ".#.#.#.#", "#.#.#.#.", ".#.#.#.#", "#.#.#.#.", ".#.#.#.#", "#.#.#.#.", ".#.#.#.#"},
       {5, 0, 0, 0}},
      // 1:1:3:1:1 with light on both sides counts once. Runs: ten light
      // rows and six light columns of 11, five columns of 5 + dark + 5.
      // Blocks: all 100 but the 20 touching row 5, of which 6 are light.
      {"finder-like, light around",
       {"...........", "...........", "...........", "...........", "...........", "....#.###.#",
        "...........", "...........", "...........", "...........", "..........."},
       {10 * 9 + 6 * 9 + 5 * 6, 3 * (80 + 6), 40, 90}},
  };
  for (const Case& c : cases) {
    const internal::Penalty p = internal::Score(Parse(c.rows));
    EXPECT_EQ(p.runs, c.expected.runs) << c.name;
    EXPECT_EQ(p.blocks, c.expected.blocks) << c.name;
    EXPECT_EQ(p.finders, c.expected.finders) << c.name;
    EXPECT_EQ(p.balance, c.expected.balance) << c.name;
  }
}

TEST(PenaltyTest, FinderLikeNeedsFourLightModulesOnOneSide) {
  // One 15-module row in a 15 × 15 symbol whose other rows are a
  // checkerboard that makes no pattern of its own.
  auto finders = [](const std::string& middle) {
    std::vector<std::string> rows;
    for (int r = 0; r < 15; ++r) {
      std::string row;
      for (int c = 0; c < 15; ++c) row.push_back((r + c) % 2 ? '#' : '.');
      rows.push_back(r == 7 ? middle : row);
    }
    return internal::Score(Parse(rows)).finders;
  };
  EXPECT_EQ(finders("#...#.###.#...#"), 0);   // three light modules each side
  EXPECT_EQ(finders("....#..###.#..."), 0);   // 1:2:3:1:1
  EXPECT_EQ(finders("#.#.#.###.#...."), 40);  // light after
  EXPECT_EQ(finders("#....#.###.#.#."), 40);  // light before
  EXPECT_EQ(finders("#.###.#.#.#.#.#"), 40);  // the edge: outside is light
}

TEST(MaskChoiceTest, LowestPenaltyWinsLowerMaskOnTies) {
  for (size_t bytes : {size_t{0}, size_t{20}, size_t{120}, size_t{300}, size_t{1000}}) {
    const std::string data = Link(bytes);
    int best_mask = -1, best_score = 0;
    for (int mask = 0; mask < 8; ++mask) {
      const int score = internal::Score(EncodeWithMask(data, mask)).total();
      if (best_mask < 0 || score < best_score) {
        best_mask = mask;
        best_score = score;
      }
    }
    const Matrix chosen = Encode(data);
    EXPECT_EQ(MaskOf(chosen), best_mask) << bytes << " bytes";
    EXPECT_EQ(chosen, EncodeWithMask(data, best_mask)) << bytes << " bytes";
  }
}

// ---- PNG -----------------------------------------------------------------

TEST(PngTest, ModulesAreWholePixelSquaresInsideAQuietZone) {
  for (int bytes : {0, 300, 2331}) {
    for (int size : {320, 100, 999}) {
      const std::string data = Link(bytes);
      const Matrix m = Encode(data);
      const int n = static_cast<int>(m.size());
      if (size < n + 8) continue;
      Result<std::string> bytes_png = EncodePNG(data, size);
      ASSERT_TRUE(bytes_png.ok()) << bytes_png.status().message();
      const Png png = ReadPng(*bytes_png);
      ASSERT_EQ(png.width, size);
      ASSERT_EQ(png.height, size);
      EXPECT_EQ(png.channels, 1);
      ASSERT_EQ(static_cast<int>(png.grey.size()), size * size);

      const int scale = size / (n + 8);
      const int start = (size - scale * (n + 8)) / 2 + 4 * scale;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const int r = y - start, c = x - start;
          const bool inside = r >= 0 && c >= 0 && r < n * scale && c < n * scale;
          const unsigned char want = inside && m[r / scale][c / scale] ? 0 : 255;
          ASSERT_EQ(png.grey[static_cast<size_t>(y) * size + x], want)
              << bytes << " bytes at " << size << " px, pixel " << x << "," << y;
        }
      }
    }
  }
}

TEST(PngTest, SizeOutOfRangeFails) {
  // Version 1 is 21 modules, 29 with the quiet zone.
  EXPECT_TRUE(EncodePNG("x", 29).ok());
  EXPECT_EQ(EncodePNG("x", 28).status().message(), "qr: image size 28 is out of range (29 to 4096 pixels for this symbol)");
  EXPECT_EQ(EncodePNG("x", 4097).status().message(), "qr: image size 4097 is out of range (29 to 4096 pixels for this symbol)");
  EXPECT_EQ(EncodePNG("x", -1).status().message(), "qr: image size -1 is out of range (29 to 4096 pixels for this symbol)");
  EXPECT_EQ(EncodePNG(Link(2331), 184).status().message(), "qr: image size 184 is out of range (185 to 4096 pixels for this symbol)");
}

// ---- Decoding with zbarimg -----------------------------------------------
// zbarimg is a Linux program that the Windows build's tests cannot start,
// not even under Wine; the encoder is the same code in both builds.
#ifndef _WIN32

class ZbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string probe = dir_.file("probe.txt");
    ASSERT_TRUE(std::system(("zbarimg --version > \"" + probe + "\" 2>&1").c_str()) == 0 &&
                testing::ReadAll(probe).find('.') != std::string::npos)
        << "zbarimg is not available (scripts/setup.sh installs zbar-tools)";
  }

  // The bytes zbarimg reads from `png`, QR only (the 1D readers find
  // barcodes in some masks' stripes), without character set conversion.
  std::string Decode(const std::string& png, const std::string& name) {
    const std::string image = dir_.file(name + ".png"), out = dir_.file(name + ".out");
    testing::WriteAll(image, png);
    const std::string command = "zbarimg --raw -q --oneshot -Sdisable -Sqrcode.enable -Sbinary \"" + image +
                                "\" > \"" + out + "\" 2> \"" + dir_.file("stderr.txt") + "\"";
    const int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << name << ": zbarimg found no code";
    return testing::ReadAll(out);
  }

  testing::TempDir dir_;
};

TEST_F(ZbarTest, LinksOfManyLengthsDecodeToTheSameBytes) {
  for (size_t bytes : {size_t{20}, size_t{120}, size_t{200}, size_t{300}, size_t{400}, size_t{1000},
                       size_t{2000}, kMaxBytes}) {
    const std::string data = Link(bytes);
    ASSERT_EQ(data.size(), bytes);
    Result<std::string> png = EncodePNG(data);
    ASSERT_TRUE(png.ok()) << png.status().message();
    const Png image = ReadPng(*png);
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 320);
    EXPECT_EQ(Decode(*png, std::to_string(bytes)), data) << bytes << " bytes";
  }
}

TEST_F(ZbarTest, EveryVersionAndMaskDecodes) {
  // Each version full, the masks taken in turn so that each is forced on
  // five versions of different sizes.
  for (int v = 1; v <= 40; ++v) {
    const int mask = (v - 1) % 8;
    const std::string data = Link(kPublishedCapacity[v]);
    const Matrix m = EncodeWithMask(data, mask);
    ASSERT_EQ(VersionOf(m), v);
    Result<std::string> png = internal::RenderPNG(m, 320);
    ASSERT_TRUE(png.ok()) << png.status().message();
    EXPECT_EQ(Decode(*png, std::to_string(v)), data) << "version " << v << ", mask " << mask;
  }
}

TEST_F(ZbarTest, AnyByteValuePassesThrough) {
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(255 - i));
  Result<std::string> png = EncodePNG(data);
  ASSERT_TRUE(png.ok()) << png.status().message();
  EXPECT_EQ(Decode(*png, "bytes"), data);
}

#endif  // _WIN32

}  // namespace
}  // namespace quillora::qr
