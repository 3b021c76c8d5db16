// Reads the built QuilloraPC.exe's resources back, by parsing the PE file
// on the machine that builds, and checks what the executable declares to
// Windows: the manifest's elements, the version block's texts and numbers,
// and the one 256 x 256, 32-bit application icon.
//
//   exe_resources_test QuilloraPC.exe 1.0.0.0 [gtest flags]

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

// Set by main before the tests run, since the suite's setup opens the path and the tests compare
// with the version.
std::string g_exe_path, g_version;  // from the command line

// Resource types (winuser.h).
constexpr uint32_t kIcon = 3, kVersion = 16, kGroupIcon = 14, kManifest = 24;

// A bounds-checked little-endian reader over a byte range.
class Bytes {
 public:
  // Keeps only a view, so the bytes must outlive the reader and whatever Sub returns.
  explicit Bytes(std::string_view b) : b_(b) {}
  size_t size() const { return b_.size(); }
  // Compares by subtraction because `at + n` could wrap. With 10 bytes, at 8 and n 2 pass (2 <=
  // 2), while at 11 fails the first test before the subtraction can go below zero.
  bool Has(size_t at, size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // Reads `n` bytes, at most 4, from the highest address down, so the last byte becomes the most
  // significant: the bytes 34 12 give 0x12, then 0x1234.
  uint32_t U(size_t at, int n) const {
    if (!Has(at, n)) throw std::out_of_range("read past the end at " + std::to_string(at));
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b_[at + i]);
    return v;
  }
  std::string_view Sub(size_t at, size_t n) const {
    if (!Has(at, n)) throw std::out_of_range("range past the end at " + std::to_string(at));
    return b_.substr(at, n);
  }

 private:
  std::string_view b_;
};

// One leaf of the resource tree. A numeric id is written "#<n>".
struct Resource {
  uint32_t type;
  std::string name;
  uint32_t language;
  // Points into the file's bytes and is valid only as long as they are.
  std::string_view data;
};

// The PE file's resources: the resource directory (data directory 2) walked
// through its three levels, type, name and language. Throws on any field
// that points outside the file.
class PeResources {
 public:
  // The section table has to be read before the first call of At, which uses it to turn addresses
  // into file offsets.
  explicit PeResources(std::string_view file) : file_(file) {
    if (file_.Sub(0, 2) != "MZ") throw std::runtime_error("no MZ header");
    // The DOS header stores the position of the PE signature at 0x3c.
    const size_t pe = file_.U(0x3c, 4);
    if (file_.Sub(pe, 4) != std::string_view("PE\0\0", 4)) throw std::runtime_error("no PE signature");
    // The 20-byte file header follows the 4-byte signature, so the optional header starts at pe +
    // 24. The section count and the optional header's size lie 2 and 16 bytes into the file
    // header.
    const size_t sections = file_.U(pe + 6, 2), optional = pe + 24, optional_size = file_.U(pe + 20, 2);
    // The offsets 108 and 112 used below hold for this format only; a 32-bit image has its
    // directories elsewhere.
    if (file_.U(optional, 2) != 0x20b) throw std::runtime_error("not a PE32+ (64-bit) image");
    // This is the number of data directories; index 2 exists only if there are at least three.
    if (file_.U(optional + 108, 4) <= 2) throw std::runtime_error("no resource directory");
    for (size_t i = 0; i < sections; ++i) {
      // The section headers, 40 bytes each, start right after the optional header, whose size is
      // taken from the file rather than assumed.
      const size_t s = optional + optional_size + 40 * i;
      sections_.push_back({file_.U(s + 12, 4), file_.U(s + 8, 4), file_.U(s + 20, 4), file_.U(s + 16, 4)});
    }
    // A directory entry is 8 bytes, an address and then a size, so entry 2 starts at 112 + 16 =
    // 128.
    const uint32_t rva = file_.U(optional + 112 + 2 * 8, 4), size = file_.U(optional + 112 + 2 * 8 + 4, 4);
    if (rva == 0) throw std::runtime_error("no resources");
    // Offsets within the tree count from the root's first byte, so the root gets a reader of its
    // own.
    root_ = Bytes(At(rva, size));
    Walk(0, 0, {});
  }

  const std::vector<Resource>& all() const { return all_; }

 private:
  struct Section {
    uint32_t va, virtual_size, raw, raw_size;
  };

  // The file bytes of `n` bytes at relative virtual address `rva`.
  std::string_view At(uint32_t rva, uint32_t n) const {
    for (const Section& s : sections_) {
      // The order of the tests keeps both subtractions from wrapping. For a section at address
      // 0x1000 with its data at file offset 0x400, rva 0x1010 is read from 0x410.
      if (rva >= s.va && rva - s.va < s.raw_size && n <= s.raw_size - (rva - s.va))
        return file_.Sub(s.raw + (rva - s.va), n);
    }
    throw std::runtime_error("address " + std::to_string(rva) + " is in no section's file data");
  }

  std::string EntryName(uint32_t id) const {
    // A set high bit means that the rest is the offset of a counted UTF-16 string in the tree;
    // otherwise the value is itself the id.
    if (!(id & 0x80000000u)) return "#" + std::to_string(id);
    const size_t at = id & 0x7fffffffu, length = root_.U(at, 2);
    std::string name;
    // Keeps the low byte of each UTF-16 unit, so only ASCII names come through unchanged.
    for (size_t i = 0; i < length; ++i) name += static_cast<char>(root_.U(at + 2 + 2 * i, 2));
    return name;
  }

  // `path` holds the names of the levels above, copied for each entry so that siblings don't mix.
  // Level 2 must hold leaves, so the recursion ends after three levels even if a directory points
  // back to itself.
  void Walk(size_t dir, int level, std::vector<std::string> path) {
    // Named and numbered entries are counted separately but stored in one run of 8-byte entries
    // after the 16-byte header.
    const size_t entries = root_.U(dir + 12, 2) + root_.U(dir + 14, 2);
    for (size_t i = 0; i < entries; ++i) {
      const size_t e = dir + 16 + 8 * i;
      std::vector<std::string> here = path;
      here.push_back(EntryName(root_.U(e, 4)));
      const uint32_t target = root_.U(e + 4, 4);
      const bool subdirectory = target & 0x80000000u;
      if (level < 2) {
        if (!subdirectory) throw std::runtime_error("resource tree too shallow");
        Walk(target & 0x7fffffffu, level + 1, here);
        continue;
      }
      if (subdirectory) throw std::runtime_error("resource tree too deep");
      if (!here[0].starts_with("#") || !here[2].starts_with("#")) throw std::runtime_error("named resource type or language");
      // A leaf's target is an offset in the tree, but the data address stored there is relative to
      // the image, so it goes through At and not root_.
      all_.push_back({static_cast<uint32_t>(std::stoul(here[0].substr(1))), here[1],
                      static_cast<uint32_t>(std::stoul(here[2].substr(1))),
                      At(root_.U(target, 4), root_.U(target + 4, 4))});
    }
  }

  Bytes file_;
  Bytes root_{{}};
  std::vector<Section> sections_;
  std::vector<Resource> all_;
};

// One block of a version resource: wLength, wValueLength, wType, the key in
// UTF-16, then the value and the child blocks, each on a 4-byte boundary.
struct VersionBlock {
  std::string key;
  // Kept as stored, in characters for text and bytes otherwise; the size of `value` is in bytes in
  // both cases.
  uint32_t value_length = 0, type = 0;
  std::string_view value;  // the bytes from the value's start to the first child
  std::vector<VersionBlock> children;

  // The result points into `children`, so it lasts only while this block is neither changed nor
  // destroyed. Null when no child has the key.
  const VersionBlock* Child(std::string_view k) const {
    for (const VersionBlock& c : children)
      if (c.key == k) return &c;
    return nullptr;
  }
};

// Rounds up to a multiple of 4 and leaves multiples alone: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t v) { return (v + 3) & ~size_t{3}; }

// `data` must start on a 4-byte boundary of the resource (as it does).
VersionBlock ParseVersionBlock(const Bytes& data, size_t at) {
  VersionBlock b;
  const size_t length = data.U(at, 2), end = at + length;
  // The three 16-bit fields alone take 6 bytes, so a shorter block is broken. This minimum also
  // guarantees that the loop over the children moves forward.
  if (length < 6 || !data.Has(at, length)) throw std::runtime_error("bad version block length");
  b.value_length = data.U(at + 2, 2);
  b.type = data.U(at + 4, 2);
  size_t p = at + 6;
  for (uint32_t c; (c = data.U(p, 2)) != 0; p += 2) b.key += static_cast<char>(c);
  // `p` stands on the key's NUL, which is skipped before aligning. For the 15 characters of
  // "VS_VERSION_INFO" at offset 0, that is 6 + 30 + 2 = 38, so the value starts at 40.
  p = Align4(p + 2);
  // A text value counts UTF-16 characters, a binary one bytes.
  const size_t value_bytes = b.type == 1 ? 2 * b.value_length : b.value_length;
  // `p > end` is tested first because `end - p` would wrap otherwise.
  if (p > end || value_bytes > end - p) throw std::runtime_error("version value past its block: " + b.key);
  b.value = data.Sub(p, value_bytes);
  // Children follow the value, aligned again: a 52-byte value at 40 puts the first child at 92. A
  // child's stored length leaves out the padding after it, so each step aligns too.
  for (size_t child = Align4(p + value_bytes); child < end;) {
    b.children.push_back(ParseVersionBlock(data, child));
    child = Align4(child + data.U(child, 2));
  }
  return b;
}

// A text value without its terminating NUL.
std::string Text(const VersionBlock& b) {
  std::string out;
  const Bytes v(b.value);
  // An empty value runs no iteration, and an odd last byte is ignored.
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    const uint32_t c = v.U(i, 2);
    if (c == 0) break;
    out += static_cast<char>(c);  // the expected texts are ASCII
  }
  return out;
}

// Just enough XML to catch a broken manifest, which Windows refuses to
// start: elements close in order, attribute values are quoted, one root.
std::string XmlError(std::string_view xml) {
  // The stack of elements still open. A closing tag must match its top, and it must be empty at
  // the end; the function returns "" when the text passes.
  std::vector<std::string> open;
  int roots = 0;
  size_t p = 0;
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' || c == '.'; };
  while ((p = xml.find('<', p)) != std::string_view::npos) {
    if (xml.substr(p, 4) == "<!--" || xml.substr(p, 2) == "<?") {
      const std::string_view close = xml[p + 1] == '!' ? "-->" : "?>";
      // Skips to the real end marker, so a '<' or '>' inside a comment isn't taken for a tag.
      const size_t e = xml.find(close, p);
      if (e == std::string_view::npos) return "unclosed comment or declaration";
      p = e + close.size();
      continue;
    }
    const bool closing = xml.substr(p, 2) == "</";
    size_t q = p + (closing ? 2 : 1);
    const size_t name_start = q;
    while (q < xml.size() && is_name(xml[q])) ++q;
    const std::string name(xml.substr(name_start, q - name_start));
    if (name.empty()) return "a tag without a name at " + std::to_string(p);
    for (;;) {
      while (q < xml.size() && std::isspace(static_cast<unsigned char>(xml[q]))) ++q;
      if (q >= xml.size()) return "unclosed tag " + name;
      if (xml[q] == '>' || xml.substr(q, 2) == "/>") break;
      // Only spaces may stand between the name and '>' in a closing tag.
      if (closing) return "text in closing tag " + name;
      const size_t attr = q;
      while (q < xml.size() && is_name(xml[q])) ++q;
      if (q == attr || q + 1 >= xml.size() || xml[q] != '=' || (xml[q + 1] != '"' && xml[q + 1] != '\''))
        return "bad attribute in " + name;
      // Looks for the same kind of quote that opened the value, so a '>' or the other quote inside
      // it does not end the tag.
      const size_t end_quote = xml.find(xml[q + 1], q + 2);
      if (end_quote == std::string_view::npos) return "unclosed attribute value in " + name;
      q = end_quote + 1;
    }
    const bool empty = xml[q] == '/';
    // Continues after ">" or "/>"; text up to the next '<' is passed over unchecked.
    p = q + (empty ? 2 : 1);
    if (closing) {
      if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
      open.pop_back();
    } else {
      // Counted when nothing is open, before the push, so a self-closing root counts as well:
      // "<a/><b/>" has two roots and fails, and text without tags has none and fails too.
      if (open.empty()) ++roots;
      if (!empty) open.push_back(name);
    }
  }
  if (!open.empty()) return "<" + open.back() + "> is never closed";
  return roots == 1 ? "" : "not exactly one root element";
}

// The text between <tag ...> and </tag>, searched from the start of `xml`.
std::optional<std::string_view> Inner(std::string_view xml, std::string_view tag) {
  // The character after the name keeps "dpiAware" from finding "dpiAwareness". A name followed by
  // a line break is not found.
  const size_t open = xml.find("<" + std::string(tag) + " "), open2 = xml.find("<" + std::string(tag) + ">");
  // npos is the largest size_t, so the minimum is the earlier match, or the only one.
  const size_t start = std::min(open, open2);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t body = xml.find('>', start);
  const size_t end = xml.find("</" + std::string(tag) + ">", body);
  if (body == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  return xml.substr(body + 1, end - body - 1);
}

// The attributes of the first <tag .../> or <tag ...> in `xml`; nullopt
// when there is none. Values in double quotes, as the manifest writes them.
std::optional<std::map<std::string, std::string>> Attributes(std::string_view xml, std::string_view tag) {
  std::string open = "<";
  open += tag;
  // Tells whether the name really ends at `i`, which a plain search for "<dpiAware" does not show.
  auto name_ends_at = [&](size_t i) {
    return i < xml.size() && (std::isspace(static_cast<unsigned char>(xml[i])) || xml[i] == '>' || xml[i] == '/');
  };
  size_t p = xml.find(open);
  while (p != std::string_view::npos && !name_ends_at(p + open.size()))
    p = xml.find(open, p + 1);  // a longer name that starts the same
  if (p == std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string> out;
  size_t q = p + open.size();
  for (;;) {
    while (q < xml.size() && std::isspace(static_cast<unsigned char>(xml[q]))) ++q;
    const size_t eq = xml.find("=\"", q);
    // `eq` may lie in a later tag when this one has no more attributes, so the end of the tag is
    // tested before `eq` is used.
    if (q >= xml.size() || xml[q] == '>' || xml[q] == '/' || eq == std::string_view::npos) break;
    const size_t close = xml.find('"', eq + 2);
    if (close == std::string_view::npos) break;
    // For level="asInvoker" the key runs from `q` to the '=', giving level, and the value lies
    // between the quotes, giving asInvoker.
    out[std::string(xml.substr(q, eq - q))] = std::string(xml.substr(eq + 2, close - eq - 2));
    q = close + 1;
  }
  return out;
}

using Attrs = std::map<std::string, std::string>;

class ExeResourcesTest : public ::testing::Test {
 protected:
  // Reads and parses the file once for all tests. The string lives as long as the suite because
  // the parsed resources are views into it.
  static void SetUpTestSuite() {
    std::ifstream f(g_exe_path, std::ios::binary);
    ASSERT_TRUE(f) << "cannot open " << g_exe_path;
    file_ = new std::string(std::istreambuf_iterator<char>(f), {});
    try {
      resources_ = new PeResources(*file_);
    } catch (const std::exception& e) {
      // FAIL only leaves this function; `resources_` stays null, and SetUp then stops each test
      // before it can use it.
      FAIL() << g_exe_path << ": " << e.what();
    }
  }
  static void TearDownTestSuite() {
    delete resources_;
    delete file_;
  }
  void SetUp() override { ASSERT_NE(resources_, nullptr); }

  // The pointers lead into the suite's resource list, which does not change after parsing, so
  // tests may keep them.
  static std::vector<const Resource*> OfType(uint32_t type) {
    std::vector<const Resource*> out;
    for (const Resource& r : resources_->all())
      if (r.type == type) out.push_back(&r);
    return out;
  }

  static std::string* file_;
  static PeResources* resources_;
};

std::string* ExeResourcesTest::file_ = nullptr;
PeResources* ExeResourcesTest::resources_ = nullptr;

TEST_F(ExeResourcesTest, ManifestDeclaresIdentityCompatibilityDpiRightsAndCommonControls) {
  const auto manifests = OfType(kManifest);
  ASSERT_EQ(manifests.size(), 1u) << "exactly one manifest";
  EXPECT_EQ(manifests[0]->name, "#1") << "the process manifest's id";
  const std::string_view xml = manifests[0]->data;
  // The searches below look for plain tag text and rely on elements that close properly, so this
  // is an ASSERT.
  ASSERT_EQ(XmlError(xml), "") << xml;

  const auto root = Attributes(xml, "assembly");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (Attrs{{"xmlns", "urn:schemas-microsoft-com:asm.v1"}, {"manifestVersion", "1.0"}}));

  // The program's own identity comes before the dependency's.
  const size_t dependency_at = xml.find("<dependency>");
  // Everything before this position belongs to the program and everything after it to the
  // dependency. Attributes finds only the first match, so each assemblyIdentity is looked up in
  // its own part.
  ASSERT_NE(dependency_at, std::string_view::npos);
  EXPECT_EQ(Attributes(xml.substr(0, dependency_at), "assemblyIdentity"),
            (Attrs{{"type", "win32"}, {"name", "QuilloraPC"}, {"version", g_version}, {"processorArchitecture", "*"}}));
  EXPECT_EQ(Inner(xml, "description"), "Quillora for PC");

  const auto compatibility = Inner(xml, "compatibility");
  ASSERT_TRUE(compatibility);
  EXPECT_EQ(Attributes(xml, "compatibility"), (Attrs{{"xmlns", "urn:schemas-microsoft-com:compatibility.v1"}}));
  EXPECT_EQ(Attributes(*compatibility, "supportedOS"), (Attrs{{"Id", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}}));

  const auto settings = Inner(xml, "windowsSettings");
  ASSERT_TRUE(settings);
  EXPECT_NE(xml.find("<application xmlns=\"urn:schemas-microsoft-com:asm.v3\">"), std::string_view::npos);
  const std::string k2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings";
  const std::string k2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings";
  struct Setting {
    const char* tag;
    // A reference, so the two namespace strings above must outlive the list of settings.
    const std::string& ns;
    const char* value;
  };
  for (const Setting& s : {Setting{"dpiAware", k2005, "true"}, Setting{"dpiAwareness", k2016, "permonitorv2,system"},
                           Setting{"longPathAware", k2016, "true"}}) {
    SCOPED_TRACE(s.tag);
    EXPECT_EQ(Attributes(*settings, s.tag), (Attrs{{"xmlns", s.ns}}));
    EXPECT_EQ(Inner(*settings, s.tag), s.value);
  }

  const auto trust = Inner(xml, "trustInfo");
  ASSERT_TRUE(trust);
  EXPECT_EQ(Attributes(xml, "trustInfo"), (Attrs{{"xmlns", "urn:schemas-microsoft-com:asm.v3"}}));
  EXPECT_NE(trust->find("<security>"), std::string_view::npos);
  EXPECT_NE(trust->find("<requestedPrivileges>"), std::string_view::npos);
  EXPECT_EQ(Attributes(*trust, "requestedExecutionLevel"), (Attrs{{"level", "asInvoker"}, {"uiAccess", "false"}}));

  const auto dependent = Inner(xml.substr(dependency_at), "dependentAssembly");
  ASSERT_TRUE(dependent);
  EXPECT_EQ(Attributes(*dependent, "assemblyIdentity"),
            (Attrs{{"type", "win32"},
                   {"name", "Microsoft.Windows.Common-Controls"},
                   {"version", "6.0.0.0"},
                   {"processorArchitecture", "*"},
                   {"publicKeyToken", "6595b64144ccf1df"},
                   {"language", "*"}}));
}

TEST_F(ExeResourcesTest, VersionBlockHoldsTheNumbersAndEveryText) {
  const auto versions = OfType(kVersion);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]->name, "#1");
  VersionBlock info;
  try {
    // The temporary reader may go after this call, as the values in `info` are views of the file's
    // bytes and not of the reader.
    info = ParseVersionBlock(Bytes(versions[0]->data), 0);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(info.key, "VS_VERSION_INFO");

  // VS_FIXEDFILEINFO: the numeric versions, an application for Windows NT.
  ASSERT_EQ(info.value.size(), 52u);
  const Bytes fixed(info.value);
  EXPECT_EQ(fixed.U(0, 4), 0xfeef04bdu) << "signature";
  unsigned a = 0, b = 0, c = 0, d = 0;
  // sscanf returns how many numbers it read, so a version with fewer than four parts stops the
  // test here.
  ASSERT_EQ(std::sscanf(g_version.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << g_version;
  for (size_t at : {8, 16}) {  // file version, product version
    EXPECT_EQ(fixed.U(at, 4), a << 16 | b) << "most significant half at " << at;
    EXPECT_EQ(fixed.U(at + 4, 4), c << 16 | d) << "least significant half at " << at;
  }
  EXPECT_EQ(fixed.U(32, 4), 0x40004u) << "VOS_NT_WINDOWS32";
  EXPECT_EQ(fixed.U(36, 4), 1u) << "VFT_APP";

  const VersionBlock* strings = info.Child("StringFileInfo");
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->children.size(), 1u);
  const VersionBlock& table = strings->children[0];
  EXPECT_EQ(table.key, "040904B0") << "U.S. English, Unicode";
  const std::map<std::string, std::string> expected = {
      {"ProductName", "Quillora for PC"},
      {"FileDescription", "Quillora for PC - phone barcode scans typed into any Windows app"},
      {"FileVersion", g_version},
      {"ProductVersion", g_version},
      {"InternalName", "QuilloraPC"},
      {"OriginalFilename", "QuilloraPC.exe"},
      {"CompanyName", "Oakhollow LLC"},
  };
  std::map<std::string, std::string> found;
  for (const VersionBlock& s : table.children) {
    EXPECT_EQ(s.type, 1u) << s.key << " is text";
    found[s.key] = Text(s);
    // Windows counts a text value's characters with its terminating NUL.
    EXPECT_EQ(s.value_length, found[s.key].size() + 1) << s.key;
  }
  // Comparing whole maps makes an extra text fail as well as a missing or different one.
  EXPECT_EQ(found, expected);

  const VersionBlock* vars = info.Child("VarFileInfo");
  ASSERT_NE(vars, nullptr);
  const VersionBlock* translation = vars->Child("Translation");
  ASSERT_NE(translation, nullptr);
  ASSERT_EQ(translation->value.size(), 4u);
  // Language and code page as two 16-bit numbers; together they must name the string table above,
  // 0409 and 04B0.
  EXPECT_EQ(Bytes(translation->value).U(0, 2), 0x0409u);
  EXPECT_EQ(Bytes(translation->value).U(2, 2), 0x04b0u);
}

TEST_F(ExeResourcesTest, ApplicationIconIsOne256PixelImageOf32Bits) {
  const auto groups = OfType(kGroupIcon);
  ASSERT_EQ(groups.size(), 1u) << "one icon group";
  // A 6-byte header, then one 14-byte entry per image; with one image the entry takes bytes 6 to
  // 19.
  const Bytes group(groups[0]->data);
  ASSERT_EQ(group.U(2, 2), 1u) << "type: icon";
  ASSERT_EQ(group.U(4, 2), 1u) << "one image";
  ASSERT_TRUE(group.Has(6, 14));
  // The field is a single byte, which cannot hold 256.
  EXPECT_EQ(group.U(6, 1), 0u) << "width 256 is written 0";
  EXPECT_EQ(group.U(7, 1), 0u) << "height 256 is written 0";
  EXPECT_EQ(group.U(10, 2), 1u) << "planes";
  EXPECT_EQ(group.U(12, 2), 32u) << "bits per pixel";
  // The entry's last field is the id of the icon resource with the pixels, written here in the
  // "#<n>" form that EntryName gives, so that the two can be compared.
  const std::string id = "#" + std::to_string(group.U(18, 2));

  const auto images = OfType(kIcon);
  ASSERT_EQ(images.size(), 1u) << "no other icon image";
  EXPECT_EQ(images[0]->name, id);
  const std::string_view png = images[0]->data;
  EXPECT_EQ(png.size(), group.U(14, 4)) << "size in the group entry";
  int w = 0, h = 0, channels = 0;
  // The 4 asks for four channels in the output, but `channels` still reports what the file itself
  // holds, so the check below would catch an image without alpha.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                          &w, &h, &channels, 4);
  ASSERT_NE(pixels, nullptr) << "not a PNG: " << stbi_failure_reason();
  // Only the dimensions are checked, so the pixels are freed before the expectations.
  stbi_image_free(pixels);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
  EXPECT_EQ(channels, 4) << "RGBA";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags, so the program's name, the path and the
  // version remain.
  if (argc != 3) {
    std::cerr << "usage: exe_resources_test QuilloraPC.exe VERSION (four numbers, e.g. 1.0.0.0)\n";
    // Differs from the 1 that RUN_ALL_TESTS returns for failed tests.
    return 2;
  }
  g_exe_path = argv[1];
  g_version = argv[2];
  return RUN_ALL_TESTS();
}
