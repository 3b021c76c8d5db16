// A group of background tasks that its owner can wait for.
//
// Work that outlives the call that started it (a pairing prompt, a usage
// count, a background loop) is spawned on the owner's group instead of a
// detached thread, so that the owner can end it in order: Close() refuses
// new tasks and waits until every running one has returned. Tasks that
// block for long (a message box) must be ended from outside, for example by
// the stop signal they wait on, before Close() can return.
//
// A task still running when its group is destroyed is waited for without a
// limit.
//
// Thread safety: every operation may be called from any thread, but not
// from inside one of the group's own tasks (Close() would wait for itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quillora {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // Close()

  // Runs `task` on a thread of its own. False, and `task` is not run, once
  // Close() has begun.
  bool Spawn(std::function<void()> task);

  // Refuses new tasks and waits for the running ones, at most `limit`.
  // True when none is left running. May be called again to wait more.
  bool Close(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  // How many tasks are running now.
  size_t Running() const;

 private:
  void JoinFinishedLocked();

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  bool closed_ = false;
  size_t running_ = 0;
  std::list<std::thread> threads_;   // every thread not yet joined
  std::list<std::thread> finished_;  // threads whose task has returned
};

}  // namespace quillora
