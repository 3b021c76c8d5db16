// What a listener and its connections share, internal to the HTTP layer.
// The listener side (listener.cc) admits connections under the caps and
// stops; the session side (session.cc) serves one connection. Both run on
// the listener's one I/O thread, except where a member says otherwise.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under g++ 12 in C++20 needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/http.h"
#include "http/pool.h"

namespace quillora::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

// What the listener, its I/O thread, its pool and its connections share. It
// lives as long as any of them, so a handler that returns after Stop still
// finds it.
class Core {
 public:
  Core(const Limits& limits, Service service)
      : limits(limits),
        handler(std::move(service.handler)),
        direct(std::move(service.direct)),
        pool(internal::WorkerPool::Options{limits.max_handlers, limits.max_queued, std::chrono::seconds(10)}) {}

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  const Limits limits;
  const Handler handler;
  const std::function<bool(Request&, const Responder&)> direct;
  internal::WorkerPool pool;

  // Runs `fn` on the I/O thread; false (and `fn` dropped) once ended.
  template <class F>
  bool Post(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return false;
    asio::post(ioc, std::forward<F>(fn));
    return true;
  }
  // After this, nothing more is posted; true the first time.
  bool MarkEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    return !std::exchange(ended_, true);
  }

  // The I/O thread's view of the connections. Every open connection is
  // owned here until it closes; one that waits for a request is also on a
  // waiting list, oldest first, from which the cap evicts.
  bool stopping = false;
  std::unordered_map<Session*, std::shared_ptr<Session>> live;
  std::list<Session*> idle;     // kept alive, waiting for the next request
  std::list<Session*> heading;  // new, or their header still arriving
  std::unordered_map<std::string, size_t> per_address;
  size_t refusing = 0;
  std::atomic<size_t> open{0};  // admitted connections, for other threads

  // Mirrors live.size() for Stop, which waits for it to reach zero.
  void SetLive() {
    std::lock_guard<std::mutex> lock(mu_);
    live_count_ = live.size();
    if (Drained()) drained_.notify_all();
  }
  // Any thread: a request went to the service's `direct`, which may answer
  // it later from any thread (after a save, say); until it is answered or
  // its last Responder is gone, its work may still use what the service
  // uses, wherever the connection is.
  void DirectBegan() {
    std::lock_guard<std::mutex> lock(mu_);
    ++unanswered_;
  }
  void DirectEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    --unanswered_;
    if (Drained()) drained_.notify_all();
  }
  // Whether a request taken by `direct` is still unanswered.
  bool DirectPending() {
    std::lock_guard<std::mutex> lock(mu_);
    return unanswered_ != 0;
  }
  void WaitDrained(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    drained_.wait_until(lock, deadline, [&] { return Drained(); });
  }

 private:
  bool Drained() const { return live_count_ == 0 && unanswered_ == 0; }  // REQUIRES: mu_ held

  std::mutex mu_;
  std::condition_variable drained_;
  bool ended_ = false;
  size_t live_count_ = 0;
  size_t unanswered_ = 0;
};

// `now` plus `d`; never when `d` is zero.
inline Clock::time_point After(Clock::time_point now, std::chrono::milliseconds d) {
  return d.count() > 0 ? now + d : Clock::time_point::max();
}

// An address as Request::RemoteAddr gives it.
inline std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// Starts serving an admitted connection of `remote`, or answers a refused
// one (`refused`) with Limits::refusal and closes it.
void StartSession(const std::shared_ptr<Core>& core, tcp::socket socket, std::string remote, bool refused);

// Ends the connection and gives up its places; idempotent.
void CloseSession(Session& session);

// Closes every open connection, or (`only_waiting`) those that wait for a
// request.
void CloseSessions(Core& core, bool only_waiting);

}  // namespace quillora::http::internal
