#include "base/task_group.h"

#include <utility>

namespace quillora {

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  JoinFinishedLocked();
  ++running_;
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  // The thread moves its own handle to `finished_` as its last act, under
  // the lock; a later Spawn or Close joins it there.
  *self = std::thread([this, self, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> done(mu_);
    finished_.splice(finished_.end(), threads_, self);
    --running_;
    done_cv_.notify_all();
  });
  return true;
}

bool TaskGroup::Close(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  const auto idle = [this] { return running_ == 0; };
  if (limit == std::chrono::milliseconds::max()) {
    done_cv_.wait(lock, idle);
  } else {
    done_cv_.wait_for(lock, limit, idle);
  }
  JoinFinishedLocked();
  return running_ == 0;
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void TaskGroup::JoinFinishedLocked() {
  // A finished thread has only the unlock and its return left to run.
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

}  // namespace quillora
