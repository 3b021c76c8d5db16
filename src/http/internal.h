// Helpers shared by the files of the HTTP layer; not part of its contract.
#pragma once

#include <string>
#include <string_view>

namespace quillora::http::internal {

// Whether `a` and `b` are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Resolves "%XX" escapes, and "+" as a blank when `plus_is_blank`. False
// on an escape that is cut short or not hexadecimal.
bool Unescape(std::string_view in, bool plus_is_blank, std::string* out);

// A socket option as the system's setsockopt takes it.
struct SocketOption {
  int level;
  int name;
  int value;
};

// The option set on a listening socket before it binds, so that a restart
// binds again at once while the old connections wind down, yet no other
// socket can bind the same address meanwhile. One definition per system.
SocketOption ListenAddressOption();

}  // namespace quillora::http::internal
