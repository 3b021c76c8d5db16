// Texts read from other programs (window titles, the host name) made into
// what the rest of the program receives: valid UTF-8 of at most 255 UTF-16
// code units, the limit of the Windows title buffer.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::sys {

inline constexpr size_t kMaxTitleUnits = 255;

// `raw` up to its first NUL, with each invalid UTF-8 sequence replaced by
// U+FFFD, cut after the last whole code point that keeps it within
// `max_units` UTF-16 code units.
std::string CleanText(std::string_view raw, size_t max_units = kMaxTitleUnits);

// ISO 8859-1 (the X11 STRING type) as UTF-8.
std::string Latin1ToUtf8(std::string_view latin1);

// UTF-8 as ISO 8859-1; nothing when a character is past U+00FF.
std::optional<std::string> Utf8ToLatin1(std::string_view utf8);

}  // namespace quillora::sys
