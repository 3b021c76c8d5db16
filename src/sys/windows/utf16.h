// UTF-8 <-> UTF-16 conversion for the Windows wide-character calls.
//
// Invalid sequences become U+FFFD rather than failing, so a bad byte in a
// title or path never loses the rest of the text.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quillora::sys {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace quillora::sys
