// The HTTP/1.1 layer: listeners that serve a handler, the request and
// response types that handlers see, and a router of method-and-path routes.
//
// A handler is a plain function from a Request to a Response; middleware is
// a handler that wraps another. Handlers never see a socket: the listener
// reads the request header, runs the handler on a pool thread (a handler
// may block for minutes), and writes the answer it returns; a handler that
// throws is answered 500 and reported through Limits::log. A Service may
// take requests on the listener's I/O thread instead (Service::direct):
// those answer at once, or later through a Responder, and hold no thread
// meanwhile. A body that arrived with its header (up to 64 KiB) is taken
// with it; a longer one stays in the socket until the handler asks for it
// with ReadBody.
//
// Time limits of a listener (see Limits): the header must arrive within the
// header limit and the whole request, body included, within the read limit,
// both counted from the request's first byte; the answer must be written
// within the write limit, counted from when the handler returns. A kept-alive
// connection that stays idle longer than the read limit (the header limit
// when there is no read limit) is closed.
//
// Framing: a request whose body's end is unclear is answered and its
// connection closed, so that no body can be read as a next request:
// a Transfer-Encoding other than one "chunked" gets 501; Transfer-Encoding
// with Content-Length, or Content-Length values that differ, 400. The
// request target may be a path ("/a?b") or an absolute URL
// ("http://host/a?b"); for the latter the URL's authority stands for the
// Host header.
//
// Thread safety: Headers, Request, Response and Router are values; one
// object may be used by one thread at a time, and a const Router may be
// called from many threads at once. A Responder may be used from any
// thread. A Listener may be stopped from any thread; its handler is called
// from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace quillora::http {

// Header fields in the order given. Names are compared without regard to
// ASCII letter case; values are kept as they are.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named `name`; empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many fields are named `name`.
  size_t Count(std::string_view name) const;

  // Replaces every field named `name` by one field, at the place of the
  // first of them (at the end when there was none).
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping fields of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Where a request's body comes from. The listener supplies one that reads
// the connection; Request::Make gives one that serves a string.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The first `limit` bytes of the body (fewer when the body is shorter).
  // Bytes past `limit` are left unread and are not an error. An error when
  // the body cannot be read to that point (the connection broke, the read
  // time ran out). May be called again with another limit; each call
  // answers from the start of the body.
  virtual Result<std::string> Read(size_t limit) = 0;
  // Whether Read answers without waiting for the connection.
  virtual bool InHand() const { return false; }
};

class Request {
 public:
  // A request made from its parts, for handlers called without a listener
  // (tests) and by the listener itself. `target` is the request target as
  // sent: a path beginning with "/", then optionally "?" and the query.
  // Errors: "malformed request target" when it does not begin with "/" or
  // its path holds a bad percent escape.
  static Result<Request> Make(std::string method, std::string_view target, Headers headers,
                              std::string body = "", std::string remote_addr = "",
                              std::string local_addr = "");
  static Result<Request> Make(std::string method, std::string_view target, Headers headers,
                              std::shared_ptr<BodySource> body, std::string remote_addr,
                              std::string local_addr);

  // The method exactly as sent; letter case counts ("post" is not "POST").
  const std::string& Method() const { return method_; }
  // The path with percent escapes resolved, without the query.
  const std::string& Path() const { return path_; }
  // The path as sent, escapes kept.
  const std::string& RawPath() const { return raw_path_; }
  // The text after the first "?", as sent; empty when there is none.
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of the query parameter `name` ("+" read as a blank,
  // percent escapes resolved); empty when absent. Pairs separated by "&";
  // a pair holding ";" or a bad escape is ignored.
  std::string Query(std::string_view name) const;

  // The first value of the header field `name` (any letter case); empty
  // when absent.
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  const Headers& HeaderFields() const { return headers_; }
  // The Host header's value byte for byte; empty when absent.
  std::string Host() const { return headers_.Get("Host"); }

  // The IP addresses of the connection's two ends, without port; an
  // IPv4-mapped IPv6 address is shown as IPv4. Empty when not known.
  const std::string& RemoteAddr() const { return remote_addr_; }
  const std::string& LocalAddr() const { return local_addr_; }

  // The value of a "{name}" path segment of the matched route (escapes
  // resolved); empty when the route has no such segment.
  std::string Param(std::string_view name) const;
  // Set by the Router when the route matches.
  void SetParam(std::string name, std::string value);

  // The first `limit` bytes of the body: reads the body until its end or
  // until `limit` bytes, whichever comes first. Bytes past the limit are not
  // read and not reported (no error). Errors when the connection broke or
  // the read time ran out. On a listener, a body left partly unread ends the
  // connection after the answer.
  Result<std::string> ReadBody(size_t limit);
  // Whether the whole body is in memory, so that ReadBody does not wait.
  bool BodyInHand() const { return !body_ || body_->InHand(); }

 private:
  Request() = default;

  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  Headers headers_;
  std::string remote_addr_;
  std::string local_addr_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::shared_ptr<BodySource> body_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // A plain-text answer: `text` and a line feed, with Content-Type
  // "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
  static Response PlainText(int status, std::string_view text);
};

// Content-Length and the framing headers are set by the listener from the
// body; a HEAD request gets the header of the answer without its body.
using Handler = std::function<Response(Request&)>;

// The answer to one request, given when the handler has it: at once, or
// later from any thread. Copies answer the same request and only the first
// answer counts. When the last copy goes unanswered, the request is
// answered 500, so that no caller waits for an answer that cannot come.
class Responder {
 public:
  // Where the answer goes: the listener's connection, or a caller that
  // waits for it. Each is called at most once.
  class Target {
   public:
    virtual ~Target() = default;
    virtual void Send(Response response) = 0;
    // Runs `work` where a handler may block, and sends what it returns.
    virtual void SendFrom(std::function<Response()> work) = 0;
    // Runs `work` as a handler runs, its throw answered 500 and reported,
    // and sends what it returns. It may run on the calling thread.
    virtual void SendWith(std::function<Response()> work) = 0;
  };

  explicit Responder(std::shared_ptr<Target> target);

  void Answer(Response response) const;
  // Answers with what `work` returns, run where a handler may block (on
  // the listener's pool: while the pool is full the answer is 503 kBusy).
  void AnswerFrom(std::function<Response()> work) const;
  // Answers with what `work` returns, run at once on this thread (or on
  // the thread that waits for the answer); a throw is answered 500 and
  // reported, as a handler's is. For a thread that must go on whatever
  // `work` does.
  void AnswerWith(std::function<Response()> work) const;
  // A responder for the same request that passes its answer through
  // `edit` first.
  Responder Edited(std::function<void(Response&)> edit) const;

 private:
  Responder(std::shared_ptr<Target> target, bool answer_when_dropped);
  struct State;
  std::shared_ptr<State> state_;
};

// A handler that answers through its Responder. It runs on the I/O thread
// when its body is in hand (and on a pool thread when not): it must not
// block, and hands anything slow to another thread that answers later, or
// to Responder::AnswerFrom.
using LaterHandler = std::function<void(Request&, Responder)>;

// Routes by exact method and path. A pattern is a path whose segments are
// literal text or "{name}", which matches exactly one non-empty segment
// (escapes resolved, so "%2F" stays inside its segment). "/" matches the
// root path only. When several patterns match, the one whose first
// differing segment is literal wins.
//
// A path that no pattern matches gets 404 "404 page not found"; a path that
// matches only with other methods gets 405 "405 method not allowed" with an
// Allow header listing them (", "-separated, sorted; HEAD listed with GET).
// A GET route also answers HEAD. Methods are compared exactly.
class Router {
 public:
  // Adds a route. REQUIRES: `pattern` begins with "/"; no route with the
  // same method and pattern was added before.
  void Handle(std::string method, std::string_view pattern, Handler handler);
  // Adds a route whose handler answers at once: it does no I/O, waits for
  // nobody and for no lock held long, and reads no body still in the
  // socket (which would be an error on the I/O thread).
  void HandleQuick(std::string method, std::string_view pattern, Handler handler);
  // Adds a route whose handler answers through a Responder.
  void HandleLater(std::string method, std::string_view pattern, LaterHandler handler);

  // Serves `request` by its route, setting the route's path parameters.
  // For a HandleLater route, waits for its answer.
  Response operator()(Request& request) const;

  // What a Service's `direct` does with a router: serves `request` through
  // `responder` when that never blocks (a quick route, a later route whose
  // body is in hand, no route: 404 or 405) and returns true; otherwise
  // returns false and leaves both untouched, for operator() on a thread
  // that may block.
  bool Direct(Request& request, const Responder& responder) const;

 private:
  enum class Kind { kPooled, kQuick, kLater };
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Kind kind = Kind::kPooled;
    Handler handler;    // kPooled, kQuick
    LaterHandler later;  // kLater
  };
  struct Match {
    const Route* route = nullptr;       // none: 404 or 405
    std::vector<std::string> segments;  // the path's, escapes resolved
    std::string allow;                  // for 405
  };
  void Add(Route route, std::string_view pattern);
  Match Find(const Request& request) const;
  // The found route with the path parameters set on `request`; none with
  // the 404 or 405 answer in `answer`.
  const Route* Choose(const Match& found, Request& request, Response* answer) const;

  std::vector<Route> routes_;
};

// What a listener serves. `direct`, when set, is offered every request
// first, on the listener's I/O thread: it takes the request and returns
// true, answering through the Responder at once or later from any thread,
// or it returns false without answering, and `handler` then serves the
// request on a pool thread. What `direct` takes holds no thread, which
// spares the two thread switches of the pool; but the listener serves
// nothing else while it runs, so it must not block (a body it asks for
// that is still in the socket is an error at once). Router::Direct is one.
struct Service {
  Handler handler;
  std::function<bool(Request&, const Responder&)> direct;
};

struct Limits {
  using ms = std::chrono::milliseconds;
  ms header_timeout{10000};  // 0 = none
  ms read_timeout{30000};    // whole request; 0 = none
  ms write_timeout{60000};   // 0 = none
  size_t max_header_bytes = 16 * 1024;  // larger: 431 and the connection ends

  // Connections. Over the global cap a new connection first takes the
  // place of the connection that has waited longest for a request (idle
  // kept-alive ones first, then ones whose header is still arriving), so
  // that idle or stalled sockets can never lock a new caller out; when
  // every open connection has a request in hand, the new one is closed at
  // once. Eight per address: a phone holds one or two kept-alive
  // connections and a browser up to six, so eight never refuses a real
  // client, while one host can take at most a sixteenth of the global cap
  // and the rest is left to the others. Over that, the new connection is
  // closed at once, and no other address is touched.
  size_t max_connections = 128;
  size_t max_connections_per_address = 8;
  // Addresses the per-address cap does not apply to (called on the I/O
  // thread). Unset: it applies to all.
  std::function<bool(const std::string& remote_addr)> uncapped;

  // Decides at accept time from the peer's address (as Request::RemoteAddr
  // gives it) whether to serve it at all; called on the I/O thread. A
  // refused connection never reaches the handler and takes none of the
  // places above: it is answered `refusal` ("Connection: close") and closed
  // within a few seconds. Unset: every address is served.
  std::function<bool(const std::string& remote_addr)> admit;
  Response refusal = Response::PlainText(403, "forbidden");

  // Handlers run on a pool of reused threads that grows to max_handlers
  // while handlers block and shrinks when they are idle; past the cap at
  // most max_queued requests wait for a thread. A request beyond both is
  // answered 503 with the text of kBusy and its connection ends.
  size_t max_handlers = 32;
  size_t max_queued = 64;

  // Where the listener reports a handler that threw (it answers 500), with
  // the request's method and path and the exception's text. Called from
  // handler threads. Unset: not reported.
  std::function<void(const std::string& line)> log;

  // How long Stop waits for handlers that are running or queued.
  ms stop_bound{5000};
};

// The text of the 503 answer when every handler thread is busy and the
// queue is full.
inline constexpr std::string_view kBusy = "503 server busy: too many requests at once, try again shortly";

// A listening socket with its I/O thread. Each connection is served until
// the peer closes it, a time limit runs out, or the listener stops.
class Listener {
 public:
  virtual ~Listener() = default;  // stops
  // The port actually bound (the system's choice when 0 was asked).
  virtual uint16_t Port() const = 0;
  // How many connections are open now (refused ones not counted).
  virtual size_t OpenConnections() const = 0;
  // Handler threads that exist now, busy or idle.
  virtual size_t HandlerThreads() const = 0;
  // Ends the listener in order: the socket closes at once (the port may be
  // bound again), so do connections that wait for a request; requests
  // already read, queued or running, get their handlers' answers written,
  // each on a connection that then ends; after Limits::stop_bound (or when all that
  // is done, if sooner) whatever is left is closed and the I/O thread ends.
  // A handler still running then finishes on its own thread, its answer
  // dropped; a body it asks for after that is an error ("read body: the
  // server stopped"). Idempotent; callable from any thread but a handler
  // of this listener. True when no handler was left running and every
  // request that `direct` took was answered or its Responder dropped, so
  // that what the service uses may be destroyed; a later call answers the
  // same.
  virtual bool Stop() = 0;
};

// Binds `address` (IPv4 text, such as "127.0.0.1" or "0.0.0.0") and `port`
// and starts serving `handler`. The address is reusable at once after a
// previous listener closed, but never while another socket holds it.
// Errors: "listen tcp <address>:<port>: <reason>", the reason in the
// system's words.
Result<std::unique_ptr<Listener>> Listen(const std::string& address, uint16_t port,
                                         const Limits& limits, Service service);
// Serves `handler` on the pool alone.
Result<std::unique_ptr<Listener>> Listen(const std::string& address, uint16_t port,
                                         const Limits& limits, Handler handler);

}  // namespace quillora::http
