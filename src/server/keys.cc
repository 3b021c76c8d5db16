#include "server/keys.h"

#include <string_view>

#include "base/utf8.h"

namespace quillora::server {

std::vector<sys::Key> KeysOf(const std::vector<format::Step>& steps) {
  std::vector<sys::Key> keys;
  for (const format::Step& step : steps) {
    if (step.t == format::kTab) {
      keys.push_back(sys::Key::Tab());
    } else if (step.t == format::kEnter) {
      keys.push_back(sys::Key::Enter());
    } else if (step.t == format::kText) {
      for (std::string_view text = step.v; !text.empty();) {
        const Rune r = DecodeRune(text);
        text.remove_prefix(r.width);
        keys.push_back(sys::Key::Char(r.code));
      }
    }
  }
  return keys;
}

}  // namespace quillora::server
