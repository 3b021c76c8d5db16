// One connection of a listener, over Boost.Asio and Boost.Beast, in the
// manner of Beast's advanced server.
//
// All socket work of a connection happens on the listener's I/O thread; a
// handler runs on a pool thread (one the service takes directly on the I/O
// thread) and talks to its connection by posting to the I/O thread; so
// does a Responder that answers later. A body that is already in the read
// buffer with its header is handed over with the request, which spares a
// round trip to this thread; a longer one stays in the socket until the
// handler asks for it: ReadBody posts a read of the missing bytes and waits
// for them on a future. A connection therefore buffers at most the largest
// limit its handler asked for, plus the parser's read buffer (the header
// limit and 64 KiB).
#include <utility>  // before Asio: Boost 1.74 under g++ 12 in C++20 needs std::exchange

#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <future>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "http/connections.h"
#include "http/head.h"
#include "http/http.h"
#include "http/internal.h"

namespace quillora::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Runs a handler's `work`; what it threw, as text, when it threw.
template <class Work>
std::optional<std::string> Thrown(Work&& work) {
  try {
    work();
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

constexpr size_t kBodyChunk = 64 * 1024;
constexpr size_t kIdleRead = 4096;
// Closing a socket with unread bytes makes the system reset the connection,
// which can destroy the answer before the peer reads it. So the sending
// side is shut down first and what still arrives is read and dropped, for
// a short while and up to a bound.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A refused address gets this long to take its answer.
constexpr auto kRefusalTime = std::chrono::milliseconds(2000);

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// A handler's header value must not end the header early.
std::string FieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The listener sets these from the answer it writes.
bool IsFramingField(std::string_view name) {
  return EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
         EqualFoldASCII(name, "Connection");
}

}  // namespace

// One connection, in the manner of Beast's advanced server: every member
// but Read runs on the I/O thread.
class Session : public std::enable_shared_from_this<Session>, public BodySource {
 public:
  Session(std::shared_ptr<Core> core, tcp::socket socket, std::string remote, bool refused)
      : core_(std::move(core)),
        stream_(std::move(socket)),
        buffer_(core_->limits.max_header_bytes + kBodyChunk),
        remote_(std::move(remote)),
        refused_(refused) {
    error_code ec;
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_ = AddressText(local.address());
  }

  void Start() {
    core_->live.emplace(this, shared_from_this());
    core_->SetLive();
    if (refused_) {
      ++core_->refusing;
      keep_alive_ = false;
      return Write(core_->limits.refusal);
    }
    ++core_->per_address[remote_];
    ++core_->open;
    ReadHeader();
  }

  // Ends the connection and gives up its places; idempotent.
  void Close() {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // `live` may hold the last reference
    Wait(nullptr);
    if (refused_) {
      --core_->refusing;
    } else {
      auto it = core_->per_address.find(remote_);
      if (--it->second == 0) core_->per_address.erase(it);
      --core_->open;
    }
    body_timer_.cancel();
    stream_.close();
    core_->live.erase(this);
    core_->SetLive();
  }

  // Closes the connection if it waits for a request; Stop calls this.
  void CloseIfWaiting() {
    if (waiting_) Close();
  }

  // Any thread: writes `response` as the answer to the request in hand.
  void Answer(Response response) {
    if (OnIOThread()) return Write(std::move(response));
    // Dropped when the listener has ended.
    core_->Post([self = shared_from_this(), response = std::move(response)]() mutable {
      self->Write(std::move(response));
    });
  }

  // Any thread: answers with what `work` returns, run here and now; a
  // throw is answered 500 and reported.
  template <class Work>
  void AnswerWith(const std::string& method, const std::string& path, Work&& work) {
    Answer(Guarded(method, path, std::forward<Work>(work)));
  }

  // Any thread: answers with what `work` returns, run on the pool; 503
  // when the pool is full.
  void AnswerFrom(std::string method, std::string path, std::function<Response()> work) {
    bool queued = core_->pool.Submit([self = shared_from_this(), method, path, work = std::move(work)] {
      self->AnswerWith(method, path, work);
    });
    if (queued) return;
    if (OnIOThread()) return Refuse(503, kBusy);
    core_->Post([self = shared_from_this()] { self->Refuse(503, kBusy); });
  }

  // Handler thread: hands the read to the I/O thread and waits for it.
  Result<std::string> Read(size_t limit) override {
    static const Status kStopped = Status::Error("read body: the server stopped");
    // Waiting here on the I/O thread would wait for itself.
    if (OnIOThread()) return Status::Error("read body: a handler on the I/O thread cannot wait for a body");
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    if (!core_->Post([self = shared_from_this(), limit, promise] { self->ReadBodyTo(limit, promise); })) {
      return kStopped;
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return kStopped;
    }
  }

 private:
  using BodyPromise = std::shared_ptr<std::promise<Result<std::string>>>;

  // Puts the connection at the end of `list` (nullptr: on none).
  void Wait(std::list<Session*>* list) {
    if (waiting_) waiting_->erase(place_);
    waiting_ = list;
    if (list) place_ = list->insert(list->end(), this);
  }

  void ExpireAt(Clock::time_point t) {
    if (t == Clock::time_point::max()) {
      stream_.expires_never();
    } else {
      stream_.expires_at(t);
    }
  }

  // Between requests of a kept-alive connection: wait for the first byte
  // of the next one under the idle limit.
  void WaitIdle() {
    if (core_->stopping) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    Wait(&core_->idle);
    const Limits& l = core_->limits;
    auto idle = l.read_timeout.count() > 0 ? l.read_timeout : l.header_timeout;
    ExpireAt(After(Clock::now(), idle));
    stream_.async_read_some(buffer_.prepare(kIdleRead), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    Wait(&core_->heading);
    parser_.emplace();
    internal::PrepareParser(&*parser_, core_->limits.max_header_bytes);
    body_.clear();
    body_error_ = Status::OK();
    continue_sent_ = false;
    auto now = Clock::now();
    request_deadline_ = After(now, core_->limits.read_timeout);
    ExpireAt(std::min(After(now, core_->limits.header_timeout), request_deadline_));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(error_code ec, size_t) {
    Wait(nullptr);
    if (ec) {
      internal::Refusal refusal = internal::ReadRefusal(ec);
      return refusal.status != 0 ? Refuse(refusal.status, refusal.text) : Close();
    }
    auto& req = parser_->get();
    internal::Head head = internal::TakeHead(req.base());
    if (head.refusal.status != 0) return Refuse(head.refusal.status, head.refusal.text);
    std::optional<std::string> body = TakeBufferedBody();
    auto request = body ? Request::Make(std::move(head.method), head.target, std::move(head.headers),
                                        std::move(*body), remote_, local_)
                        : Request::Make(std::move(head.method), head.target, std::move(head.headers),
                                        shared_from_this(), remote_, local_);
    if (!request.ok()) return Refuse(400, "400 Bad Request");
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;
    expect_continue_ =
        req.version() >= 11 && EqualFoldASCII(internal::Std(req[bhttp::field::expect]), "100-continue");
    stream_.expires_never();  // the handler's reads and the answer set their own limits
    if (core_->direct && TakeDirect(*request)) return;
    bool queued = core_->pool.Submit([self = shared_from_this(), r = std::move(request).value()]() mutable {
      self->AnswerWith(r.Method(), r.RawPath(), [&] { return self->core_->handler(r); });
    });
    if (!queued) Refuse(503, kBusy);
  }

  // Offers the request to the service's `direct`; true when it took it.
  bool TakeDirect(Request& request);

  // The whole body when it is no longer than kBodyChunk and already in the
  // read buffer (as a small body sent with its header is), taken out of
  // the buffer; nothing otherwise, and the body stays where it is.
  std::optional<std::string> TakeBufferedBody() {
    if (parser_->is_done()) return std::string();
    auto length = parser_->content_length();  // a boost::optional
    if (parser_->chunked() || !length || *length > kBodyChunk || buffer_.size() < *length) return std::nullopt;
    std::string body(static_cast<size_t>(*length), '\0');
    auto& sink = parser_->get().body();
    sink.data = body.data();
    sink.size = body.size();
    sink.more = true;
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    sink.data = nullptr;
    sink.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || !parser_->is_done()) {
      // Cannot happen with a known length that is all there; if it does,
      // the body is reported broken, never served short.
      body_error_ = Status::Error("read body: " + (ec ? ec.message() : std::string("incomplete")));
      return std::nullopt;
    }
    return body;
  }

  bool OnIOThread() const { return core_->ioc.get_executor().running_in_this_thread(); }

  // Runs a handler's `work` for the request `method` `path`; a throw is
  // answered 500 and reported.
  template <class Work>
  Response Guarded(const std::string& method, const std::string& path, Work&& work) {
    Response response;
    if (std::optional<std::string> failure = Thrown([&] { response = work(); })) {
      return Failed(method, path, *failure);
    }
    return response;
  }

  Response Failed(const std::string& method, const std::string& path, const std::string& what) {
    if (core_->limits.log) core_->limits.log("http: handler of " + method + " " + path + " failed: " + what);
    return Response::PlainText(500, "500 Internal Server Error");
  }

  void ReadBodyTo(size_t limit, BodyPromise promise) {
    if (closed_) return promise->set_value(Status::Error("read body: the server stopped"));
    if (!body_error_.ok()) return promise->set_value(body_error_);
    if (body_.size() >= limit || parser_->is_done()) {
      return promise->set_value(body_.substr(0, std::min(limit, body_.size())));
    }
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      ExpireAt(After(Clock::now(), core_->limits.write_timeout));
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this(), limit, promise](error_code ec, size_t) {
                          if (ec) self->body_error_ = Status::Error("read body: " + ec.message());
                          self->ReadBodyTo(limit, promise);
                        });
      return;
    }
    size_t old = body_.size();
    size_t room = std::min(limit - old, kBodyChunk);
    body_.resize(old + room);
    auto& sink = parser_->get().body();
    sink.data = body_.data() + old;
    sink.size = room;
    sink.more = true;
    StartBodyTimer();
    bhttp::async_read_some(
        stream_, buffer_, *parser_, [self = shared_from_this(), limit, promise, old, room](error_code ec, size_t) {
          bool timed_out = self->StopBodyTimer();
          auto& sink = self->parser_->get().body();
          self->body_.resize(old + (room - sink.size));
          sink.data = nullptr;
          sink.size = 0;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) self->body_error_ = Status::Error("read body: " + (timed_out ? "timeout" : ec.message()));
          self->ReadBodyTo(limit, promise);
        });
  }

  // The read limit on the body cancels the read rather than closing the
  // socket, as the stream's own limit would, so that the handler can still
  // answer.
  void StartBodyTimer() {
    stream_.expires_never();
    body_reading_ = true;
    body_timed_out_ = false;
    if (request_deadline_ == Clock::time_point::max()) return;
    body_timer_.expires_at(request_deadline_);
    body_timer_.async_wait([self = shared_from_this(), round = ++body_round_](error_code ec) {
      if (ec || !self->body_reading_ || round != self->body_round_) return;
      self->body_timed_out_ = true;
      self->stream_.socket().cancel(ec);
    });
  }

  // Whether the read limit ran out during the read.
  bool StopBodyTimer() {
    body_reading_ = false;
    body_timer_.cancel();
    return body_timed_out_;
  }

  void Write(Response response) {
    if (closed_) return;
    // A body left in the socket cannot be skipped safely: end the
    // connection after this answer. So does a stopping listener.
    bool keep = keep_alive_ && parser_ && parser_->is_done() && body_error_.ok() && !core_->stopping;
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(version_);
    int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    msg->result(static_cast<unsigned>(status));
    for (const auto& [name, value] : response.headers.Fields()) {
      if (IsFieldName(name) && !IsFramingField(name)) msg->insert(name, FieldValue(value));
    }
    bool bodiless_status = status / 100 == 1 || status == 204 || status == 304;
    if (head_ && !bodiless_status) {
      msg->set(bhttp::field::content_length, std::to_string(response.body.size()));
    } else if (!bodiless_status) {
      msg->body() = std::move(response.body);
      msg->prepare_payload();
    }
    msg->keep_alive(keep);
    ExpireAt(refused_ ? Clock::now() + kRefusalTime : After(Clock::now(), core_->limits.write_timeout));
    bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](error_code ec, size_t) {
      if (ec) return self->Close();
      if (!keep) return self->LingerThenClose();
      self->WaitIdle();
    });
  }

  // Answers a request that never reaches a handler, then ends the
  // connection.
  void Refuse(int status, std::string_view text) {
    keep_alive_ = false;
    head_ = false;
    Write(Response::PlainText(status, text));
  }

  void LingerThenClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(buffer_.prepare(kIdleRead), [self = shared_from_this()](error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->Close();
      self->Drain();
    });
  }

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  const std::string remote_;
  std::string local_;
  const bool refused_;
  bool closed_ = false;
  std::list<Session*>* waiting_ = nullptr;  // the waiting list it is on
  std::list<Session*>::iterator place_;
  Clock::time_point request_deadline_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::string body_;  // the body read so far
  Status body_error_;
  asio::steady_timer body_timer_{stream_.get_executor()};
  uint64_t body_round_ = 0;
  bool body_reading_ = false;
  bool body_timed_out_ = false;
  size_t lingered_ = 0;
};

// Where a Responder of the listener answers: the request's connection.
// Until it has answered, or is dropped, it counts as a request that Stop
// waits for (work handed to the pool is the pool's to wait for).
class Reply : public Responder::Target {
 public:
  Reply(std::shared_ptr<Core> core, std::shared_ptr<Session> session, std::string method, std::string path)
      : core_(std::move(core)), session_(std::move(session)), method_(std::move(method)), path_(std::move(path)) {
    core_->DirectBegan();
  }
  ~Reply() override { Settle(); }

  // The request went to the pool after all: nothing is sent from here.
  void Disarm() {
    armed_ = false;
    Settle();
  }

  void Send(Response response) override {
    if (armed_) session_->Answer(std::move(response));
    Settle();
  }
  void SendFrom(std::function<Response()> work) override {
    if (armed_) session_->AnswerFrom(method_, path_, std::move(work));
    Settle();
  }
  void SendWith(std::function<Response()> work) override {
    if (armed_) session_->AnswerWith(method_, path_, work);
    Settle();
  }

 private:
  void Settle() {
    if (!settled_.exchange(true)) core_->DirectEnded();
  }

  const std::shared_ptr<Core> core_;
  const std::shared_ptr<Session> session_;
  const std::string method_;
  const std::string path_;
  std::atomic<bool> armed_{true};
  std::atomic<bool> settled_{false};
};

bool Session::TakeDirect(Request& request) {
  auto reply = std::make_shared<Reply>(core_, shared_from_this(), request.Method(), request.RawPath());
  const Responder responder(reply);
  bool taken = false;
  if (std::optional<std::string> failure = Thrown([&] { taken = core_->direct(request, responder); })) {
    responder.Answer(Failed(request.Method(), request.RawPath(), *failure));
    return true;
  }
  if (taken) return true;
  reply->Disarm();  // the pool serves it: the unused responder must not answer
  return false;
}

void StartSession(const std::shared_ptr<Core>& core, tcp::socket socket, std::string remote, bool refused) {
  std::make_shared<Session>(core, std::move(socket), std::move(remote), refused)->Start();
}

void CloseSession(Session& session) { session.Close(); }

// A copy is walked, as closing changes the set.
void CloseSessions(Core& core, bool only_waiting) {
  std::vector<std::shared_ptr<Session>> all;
  for (auto& entry : core.live) all.push_back(entry.second);
  for (auto& s : all) {
    if (only_waiting) {
      s->CloseIfWaiting();
    } else {
      s->Close();
    }
  }
}

}  // namespace quillora::http::internal
