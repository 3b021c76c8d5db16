// The handler pool: detached threads that share one state, so that a thread
// still busy after Shutdown outlives the pool object safely.
#include "http/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillora::http::internal {

struct WorkerPool::State {
  explicit State(const Options& o) : options(o) {}
  const Options options;
  std::mutex mu;
  std::condition_variable work;   // a task was queued, or shutdown began
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;  // threads waiting for work
  bool stopping = false;
};

WorkerPool::WorkerPool(const Options& options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() { Shutdown(std::chrono::milliseconds(0)); }

bool WorkerPool::Submit(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.stopping) return false;
  // An idle thread not yet claimed by a queued task takes it.
  if (s.idle > s.queue.size()) {
    s.queue.push_back(std::move(task));
    s.work.notify_one();
    return true;
  }
  if (s.threads < s.options.max_threads) {
    ++s.threads;
    try {
      std::thread(Work, state_, std::move(task)).detach();
      return true;
    } catch (const std::system_error&) {
      --s.threads;  // out of threads: queue it if there is room
    }
  }
  if (s.queue.size() >= s.options.max_queued || s.threads == 0) return false;
  s.queue.push_back(std::move(task));
  return true;
}

void WorkerPool::Work(std::shared_ptr<State> state, std::function<void()> first) {
  State& s = *state;
  first();
  first = nullptr;  // what the task held is freed before the thread waits
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    ++s.idle;
    bool timed_out = false;
    while (s.queue.empty() && !s.stopping && !timed_out) {
      timed_out = s.work.wait_for(lock, s.options.idle_exit) == std::cv_status::timeout;
    }
    --s.idle;
    if (s.queue.empty()) break;  // stopping, or idle for too long
    std::function<void()> task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --s.threads;
  s.ended.notify_all();
}

bool WorkerPool::Shutdown(std::chrono::milliseconds bound) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.stopping = true;
  s.work.notify_all();
  return s.ended.wait_for(lock, bound, [&] { return s.threads == 0; });
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

}  // namespace quillora::http::internal
