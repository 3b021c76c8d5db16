// A flag that is set once and that any number of threads wait for.
//
// Setting it wakes every waiter at once, and a woken waiter returns without
// taking a lock that the others would then queue for. The configuration
// store waits on one per group of updates that share a save, so that a
// finished save costs each of its callers one wake-up.
//
// Thread safety: Set and Wait may be called from any thread.
#pragma once

#include <memory>

namespace quillora::sys {

class DoneFlag {
 public:
  DoneFlag();
  ~DoneFlag();
  DoneFlag(const DoneFlag&) = delete;
  DoneFlag& operator=(const DoneFlag&) = delete;

  // Sets the flag and wakes every waiter. Idempotent. What the setter wrote
  // before is seen by every thread that Wait returns to.
  void Set();
  // Returns once the flag is set (at once when it is).
  void Wait() const;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::sys
