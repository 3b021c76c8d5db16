// On Linux the standard library waits on an atomic with a futex: waiters
// sleep on the flag's own address and are woken without any lock.
#include "sys/done_flag.h"

#include <atomic>

namespace quillora::sys {

struct DoneFlag::Impl {
  std::atomic<bool> set{false};
};

DoneFlag::DoneFlag() : impl_(std::make_unique<Impl>()) {}
DoneFlag::~DoneFlag() = default;

void DoneFlag::Set() {
  impl_->set.store(true, std::memory_order_release);
  impl_->set.notify_all();
}

void DoneFlag::Wait() const { impl_->set.wait(false, std::memory_order_acquire); }

}  // namespace quillora::sys
