// Listeners over Boost.Asio: the listening socket, its I/O thread, the
// admission of new connections under the caps, and the ordered stop. Each
// connection is then served by a Session (session.cc).
//
// All bookkeeping of connections (caps, eviction, stop) happens on the
// I/O thread.
#include <utility>  // before Asio: Boost 1.74 under g++ 12 in C++20 needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <thread>

#include "http/connections.h"
#include "http/http.h"
#include "http/internal.h"

namespace quillora::http {
namespace {

using internal::Clock;
using internal::Core;
using internal::tcp;
namespace asio = boost::asio;
using boost::system::error_code;

// At most this many refused connections are answered at once; more are
// closed without an answer.
constexpr size_t kMaxRefusing = 64;

// A setsockopt option given at run time, in the shape Asio takes.
class RawOption {
 public:
  explicit RawOption(internal::SocketOption o) : o_(o) {}
  template <class P> int level(const P&) const { return o_.level; }
  template <class P> int name(const P&) const { return o_.name; }
  template <class P> const void* data(const P&) const { return &o_.value; }
  template <class P> size_t size(const P&) const { return sizeof(o_.value); }

 private:
  internal::SocketOption o_;
};

// Makes room under the global cap by closing the connection that has
// waited longest for a request, idle ones first. False when none waits.
bool EvictOldest(Core& core) {
  for (std::list<internal::Session*>* list : {&core.idle, &core.heading}) {
    if (!list->empty()) {
      internal::CloseSession(*list->front());
      return true;
    }
  }
  return false;
}

// Decides what becomes of a new connection; see Limits.
void Admit(const std::shared_ptr<Core>& core, tcp::socket socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec || core->stopping) return;  // the socket closes as it goes
  std::string remote = internal::AddressText(peer.address());
  const Limits& limits = core->limits;
  if (limits.admit && !limits.admit(remote)) {
    if (core->refusing >= kMaxRefusing) return;
    return internal::StartSession(core, std::move(socket), std::move(remote), true);
  }
  auto same = core->per_address.find(remote);
  if (same != core->per_address.end() && same->second >= limits.max_connections_per_address &&
      !(limits.uncapped && limits.uncapped(remote))) {
    return;
  }
  if (core->open >= limits.max_connections && !EvictOldest(*core)) return;
  // Answers are written whole; waiting to fill a segment only delays them.
  socket.set_option(tcp::no_delay(true), ec);
  internal::StartSession(core, std::move(socket), std::move(remote), false);
}

void Accept(const std::shared_ptr<Core>& core) {
  core->acceptor.async_accept([core](error_code ec, tcp::socket socket) {
    if (!core->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spin.
      core->retry.expires_after(std::chrono::milliseconds(50));
      core->retry.async_wait([core](error_code ec) {
        if (!ec) Accept(core);
      });
      return;
    }
    Admit(core, std::move(socket));
    Accept(core);
  });
}

class AsioListener : public Listener {
 public:
  AsioListener(std::shared_ptr<Core> core, uint16_t port)
      : core_(std::move(core)), port_(port), work_(asio::make_work_guard(core_->ioc)) {
    thread_ = std::thread([core = core_] {
      for (;;) {
        try {
          core->ioc.run();
          return;
        } catch (...) {
          // A failure inside one connection's handler must not end the
          // listener; the connection's own state is dropped with it.
        }
      }
    });
  }
  ~AsioListener() override { Stop(); }

  uint16_t Port() const override { return port_; }
  size_t OpenConnections() const override { return core_->open; }
  size_t HandlerThreads() const override { return core_->pool.Threads(); }

  bool Stop() override {
    std::lock_guard<std::mutex> lock(stop_mu_);
    if (!thread_.joinable()) return drained_;
    const auto deadline = Clock::now() + core_->limits.stop_bound;
    // 1. No new connections or requests; waiting connections close.
    std::promise<void> begun;
    asio::post(core_->ioc, [core = core_, &begun] {
      core->stopping = true;
      error_code ec;
      core->acceptor.close(ec);
      core->retry.cancel();
      internal::CloseSessions(*core, true);
      begun.set_value();
    });
    begun.get_future().wait();
    // 2. Requests in hand are handled and answered, within the bound.
    drained_ = core_->pool.Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    core_->WaitDrained(deadline);
    // 3. The rest is closed and the I/O thread runs out of work.
    core_->MarkEnded();
    asio::post(core_->ioc, [core = core_] { internal::CloseSessions(*core, false); });
    work_.reset();
    thread_.join();
    // A request that `direct` took and has not answered may still be at
    // work elsewhere (waiting on a save) with what the service uses.
    drained_ = drained_ && !core_->DirectPending();
    return drained_;
  }

 private:
  std::shared_ptr<Core> core_;
  uint16_t port_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex stop_mu_;
  std::thread thread_;
  bool drained_ = true;  // guarded by stop_mu_
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const std::string& address, uint16_t port, const Limits& limits,
                                         Handler handler) {
  return Listen(address, port, limits, Service{std::move(handler), nullptr});
}

Result<std::unique_ptr<Listener>> Listen(const std::string& address, uint16_t port, const Limits& limits,
                                         Service service) {
  std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  auto core = std::make_shared<Core>(limits, std::move(service));
  error_code ec;
  auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return Status::Error(where + "not an IPv4 address");
  auto& acceptor = core->acceptor;
  if (acceptor.open(tcp::v4(), ec); ec) return Status::Error(where + "socket: " + ec.message());
  if (acceptor.set_option(RawOption(internal::ListenAddressOption()), ec); ec) {
    return Status::Error(where + "setsockopt: " + ec.message());
  }
  if (acceptor.bind(tcp::endpoint(ip, port), ec); ec) return Status::Error(where + "bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Status::Error(where + "listen: " + ec.message());
  }
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Status::Error(where + ec.message());
  Accept(core);
  try {
    return std::unique_ptr<Listener>(std::make_unique<AsioListener>(core, bound.port()));
  } catch (const std::system_error& e) {
    acceptor.close(ec);
    core->ioc.run();  // drops the pending accept, which holds the core
    return Status::Error(where + e.what());
  }
}

}  // namespace quillora::http
