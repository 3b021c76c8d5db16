// The pool of threads that runs a listener's handlers; part of the HTTP
// layer, not of its contract.
//
// Handlers may block for minutes (typing waits its turn, a prompt waits for
// a person), so the pool grows while they block, up to a cap; past the cap a
// bounded queue holds what waits, and past the queue a task is refused, so
// that a flood is answered at once instead of piling up. A thread that finds
// no work for a while ends, so an idle program holds no handler threads.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillora::http::internal {

class WorkerPool {
 public:
  struct Options {
    size_t max_threads = 32;
    size_t max_queued = 64;
    std::chrono::milliseconds idle_exit{10000};  // an idle thread ends after this
  };

  explicit WorkerPool(const Options& options);
  // Shuts down without waiting (see Shutdown).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle thread, else on a new thread while fewer than
  // max_threads exist, else after the tasks already queued while fewer than
  // max_queued wait. False, and `task` dropped, when none of these holds,
  // when no thread can be made and the queue is full, or after Shutdown.
  // `task` must not throw.
  bool Submit(std::function<void()> task);

  // Takes no more tasks, lets the threads run what is queued, and waits up
  // to `bound` for every thread to end. True when all ended; otherwise the
  // threads still running a task finish it and end on their own (they keep
  // what they use alive, never the pool object).
  bool Shutdown(std::chrono::milliseconds bound);

  // Threads that exist now, busy or idle.
  size_t Threads() const;

 private:
  struct State;
  static void Work(std::shared_ptr<State> state, std::function<void()> first);
  std::shared_ptr<State> state_;
};

}  // namespace quillora::http::internal
