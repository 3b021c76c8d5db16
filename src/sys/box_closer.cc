// The platform-neutral half of a question box that can be closed from
// another thread; each system's AskAllow registers how its box ends.
#include "sys/sys.h"

namespace quillora::sys {

// `close` runs under the lock, so that it never runs after Ended: a box's
// process, say, is not yet reaped and its id cannot belong to another.
void BoxCloser::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (close_) close_();
}

bool BoxCloser::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool BoxCloser::WhileOpen(std::function<void()> close) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  close_ = std::move(close);
  return true;
}

void BoxCloser::Ended() {
  std::lock_guard<std::mutex> lock(mu_);
  close_ = nullptr;
}

}  // namespace quillora::sys
