// The text log, quillora.log in the data folder.
//
// Each line is the local date and time ("2025/03/07 14:05:09"), a blank and
// the message, ending in a line break. There are no levels. The file is
// emptied at open when it is larger than 2 MiB; the log may grow past that
// during a long run. When the file cannot be opened, lines go to standard
// error.
//
// Thread safety: Print may be called from any thread; each line is written
// whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"
#include "sys/sys.h"

namespace quillora::app {

inline constexpr int64_t kMaxLogBytes = 2097152;

class TextLog {
 public:
  // Opens `path` for appending (0600), emptying it first when it is larger
  // than kMaxLogBytes.
  static TextLog Open(const std::string& path);

  void Print(const std::string& message) const;

  // The line as written for `message` at `local` time.
  static std::string Line(const Time& local, const std::string& message);

 private:
  std::shared_ptr<sys::AppendFile> file_;  // empty: standard error
};

}  // namespace quillora::app
