// Writing a whole buffer to a file descriptor on Linux.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <string_view>

namespace quillora::sys::internal {

// Writes all of `data`, retrying short writes and interrupted calls. False
// with errno set when a write fails.
inline bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quillora::sys::internal
