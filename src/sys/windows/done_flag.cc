// On Windows a lock and a condition: the standard library's waiting on an
// atomic is not dependable in this toolchain (a notified waiter could stay
// asleep).
#include "sys/done_flag.h"

#include <condition_variable>
#include <mutex>

namespace quillora::sys {

struct DoneFlag::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

DoneFlag::DoneFlag() : impl_(std::make_unique<Impl>()) {}
DoneFlag::~DoneFlag() = default;

void DoneFlag::Set() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->set = true;
  }
  impl_->cv.notify_all();
}

void DoneFlag::Wait() const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->set; });
}

}  // namespace quillora::sys
