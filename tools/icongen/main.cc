// icongen: draws the program's icons and writes them where the build needs
// them.
//
//   icongen OUTDIR
//
// writes into OUTDIR:
//   quillora.ico         the normal icon, 9 sizes (tray, installer)
//   quillora-paused.ico  the paused icon, 5 sizes (tray)
//   app-256.ico          the normal icon's 256 px image alone (the
//                        executable's icon resource)
//   icons_ico.cc         both .ico files as the data of src/icons/icons.h
//   icons_pixmaps.cc     every image as ARGB32 pixmaps, for the same header
//
// Each file is written whole to "<name>.tmp" and renamed over the target.
// Exit code 0 on success, 1 with a message on standard error otherwise.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "artwork.h"
#include "ico.h"

namespace quillora::icongen {
namespace {

constexpr int kNormalSizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};
constexpr int kPausedSizes[] = {16, 20, 24, 32, 48};

struct IconSet {
  const char* name;  // of the functions in the generated source
  std::vector<Picture> pictures;
  std::vector<IcoImage> images;
};

template <size_t N>
bool DrawSet(IconSet& set, const int (&sizes)[N], Variant variant) {
  for (int size : sizes) {
    set.pictures.push_back(Draw(size, variant));
    std::string png = EncodePNG(set.pictures.back());
    if (png.empty()) {
      std::cerr << "icongen: PNG encoding failed for " << set.name << " " << size << " px\n";
      return false;
    }
    set.images.push_back({size, std::move(png)});
  }
  return true;
}

// A C++ string literal of the bytes, 32 to a line, each as a \x escape.
std::string Literal(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 32 == 0) out += "\"\n    \"";
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
  }
  return out + "\"";
}

std::string Argb32(const Picture& p) {
  std::string out(p.rgba.size(), '\0');
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    out[i] = static_cast<char>(p.rgba[i + 3]);
    out[i + 1] = static_cast<char>(p.rgba[i]);
    out[i + 2] = static_cast<char>(p.rgba[i + 1]);
    out[i + 3] = static_cast<char>(p.rgba[i + 2]);
  }
  return out;
}

constexpr char kHeader[] =
    "// Generated at build time by tools/icongen: change the drawing there.\n"
    "#include \"icons/icons.h\"\n\n"
    "namespace quillora::icons {\n";

std::string IcoSource(const IconSet& normal, const IconSet& paused) {
  std::string out = kHeader;
  for (const IconSet* set : {&normal, &paused}) {
    const std::string ico = PackIco(set->images);
    out += "\nstd::string_view " + std::string(set->name) + "Ico() {\n  static constexpr char kData[] =\n    " +
           Literal(ico) + ";\n  return {kData, sizeof kData - 1};\n}\n";
  }
  return out + "\n}  // namespace quillora::icons\n";
}

std::string PixmapSource(const IconSet& normal, const IconSet& paused) {
  std::string out = kHeader;
  out += "namespace {\n";
  for (const IconSet* set : {&normal, &paused}) {
    for (const Picture& p : set->pictures)
      out += "\nconstexpr char k" + std::string(set->name) + std::to_string(p.size) + "[] =\n    " +
             Literal(Argb32(p)) + ";\n";
  }
  out += "\n}  // namespace\n";
  for (const IconSet* set : {&normal, &paused}) {
    const std::string name = set->name;
    out += "\nstd::span<const Pixmap> " + name + "Pixmaps() {\n  static constexpr Pixmap kPixmaps[] = {\n";
    for (const Picture& p : set->pictures) {
      const std::string data = "k" + name + std::to_string(p.size);
      out += "      {" + std::to_string(p.size) + ", {" + data + ", sizeof " + data + " - 1}},\n";
    }
    out += "  };\n  return kPixmaps;\n}\n";
  }
  return out + "\n}  // namespace quillora::icons\n";
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
      std::cerr << "icongen: cannot write " << tmp << "\n";
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "icongen: cannot rename " << tmp << " to " << path << "\n";
    return false;
  }
  return true;
}

int Run(const std::string& dir) {
  IconSet normal{"Normal", {}, {}}, paused{"Paused", {}, {}};
  if (!DrawSet(normal, kNormalSizes, Variant::kNormal) || !DrawSet(paused, kPausedSizes, Variant::kPaused))
    return 1;
  const bool ok = WriteFile(dir + "/quillora.ico", PackIco(normal.images)) &&
                  WriteFile(dir + "/quillora-paused.ico", PackIco(paused.images)) &&
                  WriteFile(dir + "/app-256.ico", PackIco({normal.images.back()})) &&
                  WriteFile(dir + "/icons_ico.cc", IcoSource(normal, paused)) &&
                  WriteFile(dir + "/icons_pixmaps.cc", PixmapSource(normal, paused));
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace quillora::icongen

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: icongen OUTDIR\n";
    return 1;
  }
  return quillora::icongen::Run(argv[1]);
}
