// The program's icons, carried inside it: a white key cap with a black
// barcode and a red scan line across it, on a dark rounded square (normal),
// and the same picture without the red line (paused, while typing is
// paused).
//
// The pictures are drawn at build time by tools/icongen, each size for its
// own pixel grid, and compiled in here; the same run writes the .ico files
// that the Windows executable and installer carry.
//
// Sizes, in pixels (square):
//   normal: 16, 20, 24, 32, 40, 48, 64, 128, 256
//   paused: 16, 20, 24, 32, 48
//
// Thread safety: the data is constant for the life of the process; every
// function may be called from any thread at any time, and never fails.
#pragma once

#include <span>
#include <string_view>

namespace quillora::icons {

// The icon in the Windows icon file format (ICONDIR and one ICONDIRENTRY
// per size, in increasing size), every image 32-bit RGBA and stored as a
// PNG. What a tray icon or LoadImage-style reader takes.
std::string_view NormalIco();
std::string_view PausedIco();

// One size as raw pixels for D-Bus tray hosts (StatusNotifierItem
// IconPixmap): `size` × `size` pixels, row by row from the top, 4 bytes
// each in the order alpha, red, green, blue (ARGB32 in network byte order),
// straight (not premultiplied) alpha.
struct Pixmap {
  int size;
  std::string_view argb32;  // size * size * 4 bytes
};

// The same sizes as the .ico images, in increasing size.
std::span<const Pixmap> NormalPixmaps();
std::span<const Pixmap> PausedPixmaps();

}  // namespace quillora::icons
