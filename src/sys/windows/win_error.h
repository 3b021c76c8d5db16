// Windows error codes as Status values, and an owning HANDLE.
//
// Thread safety: the functions are thread-safe; a Handle is owned by one
// thread at a time.
#pragma once

#include <windows.h>

#include "base/status.h"

namespace quillora::sys {

// The system's message text for `code`, without the line break FormatMessage
// ends it with; "error <code>" when the system has no text for it.
Status WindowsError(DWORD code);
// "<what>: <message of GetLastError()>". Call it right after the failing
// call, before anything else can reset the thread's last error.
Status LastError(const char* what);

// Closes its handle when destroyed. Holds null or INVALID_HANDLE_VALUE as
// "no handle", since Windows calls use either.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace quillora::sys
