// The blocking client over Boost.Asio and Beast. Each step is started
// asynchronously and the io_context is run until the step completes or its
// deadline passes; past the deadline the step is cancelled, which leaves
// the socket open for a caller that goes on.
#include <utility>  // before Asio: Boost 1.74 under g++ 12 in C++20 needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <exception>
#include <functional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "http/client.h"

namespace quillora::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kMaxReplyHeaderBytes = 16 * 1024;

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Visible ASCII and bytes above it: no blanks, no control characters.
bool IsVisible(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The fields the client writes itself; a caller's copy would contradict them.
bool IsFramingField(std::string_view name) {
  return EqualFoldASCII(name, "content-length") || EqualFoldASCII(name, "transfer-encoding") ||
         EqualFoldASCII(name, "connection");
}

Status CheckRequest(const ClientRequest& r) {
  if (r.host.empty() || !IsVisible(r.host) || r.host.find('/') != std::string::npos) {
    return Status::Error("bad request: bad host \"" + r.host + "\"");
  }
  if (r.port == 0) return Status::Error("bad request: port 0");
  if (!IsToken(r.method)) return Status::Error("bad request: bad method");
  if (r.target.empty() || r.target[0] != '/' || !IsVisible(r.target)) {
    return Status::Error("bad request: bad target");
  }
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!IsToken(name) || !IsFieldValue(value)) return Status::Error("bad request: bad header field");
  }
  if (r.timeout.count() <= 0) return Status::Error("bad request: timeout must be positive");
  return Status::OK();
}

// The same words on every system, so that messages read alike on Linux and
// Windows.
std::string Reason(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::host_unreachable) return "no route to host";
  if (ec == asio::error::network_unreachable) return "network is unreachable";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "host not found";
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return "connection closed before the answer ended";
  }
  if (ec == bhttp::error::header_limit) return "header larger than " + std::to_string(kMaxReplyHeaderBytes) + " bytes";
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The IPv4 endpoints of the peer; an address text is taken as it is.
Result<std::vector<tcp::endpoint>> Resolve(asio::io_context& ioc, const std::string& host, uint16_t port) {
  error_code ec;
  asio::ip::address_v4 literal = asio::ip::make_address_v4(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
  if (ec) return Status::Error("resolve " + host + ": " + Reason(ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return Status::Error("resolve " + host + ": host not found");
  return endpoints;
}

// The request as Beast writes it, so that framing follows one set of rules.
std::string RequestText(const ClientRequest& r) {
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(r.method);
  req.target(r.target);
  if (!r.headers.Has("Host")) req.set(bhttp::field::host, r.host + ":" + std::to_string(r.port));
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!IsFramingField(name)) req.insert(name, value);
  }
  req.set(bhttp::field::connection, "close");
  req.body() = r.body;
  req.prepare_payload();
  std::ostringstream text;
  text << req;
  return std::move(text).str();
}

Result<ClientReply> Exchange(const ClientRequest& r) {
  const auto deadline = std::chrono::steady_clock::now() + r.timeout;
  auto conn = ClientConn::Open(r.host, r.port, "", deadline);
  if (!conn.ok()) return conn.status();
  if (Status s = (*conn)->Write(RequestText(r), deadline); !s.ok()) return s;
  return (*conn)->ReadReply(r.method == "HEAD", r.max_body_bytes, deadline);
}

}  // namespace

Result<ClientReply> Send(const ClientRequest& request) {
  if (Status s = CheckRequest(request); !s.ok()) return s;
  try {
    return Exchange(request);
  } catch (const std::exception& e) {
    return Status::Error("request to " + request.host + ":" + std::to_string(request.port) + ": " + e.what());
  }
}

struct ClientConn::Impl {
  std::string peer;  // "host:port", for messages
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;  // read but not yet part of an answer

  // Starts a step with start(done), where done(error_code) ends it, and runs
  // it to its end. A step still running at `deadline` is cancelled and
  // fails with beast::error::timeout.
  template <class Start>
  error_code Run(Deadline deadline, Start start) {
    error_code result;
    bool finished = false;
    start([&](error_code ec) {
      result = ec;
      finished = true;
    });
    ioc.restart();
    ioc.run_until(deadline);
    if (!finished) {
      error_code ignored;
      socket.cancel(ignored);
      ioc.restart();
      ioc.run();
      if (result == asio::error::operation_aborted) result = beast::error::timeout;
    }
    return result;
  }
};

ClientConn::ClientConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClientConn::~ClientConn() {
  error_code ignored;  // the peer may have gone; nothing to tell
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

Result<std::unique_ptr<ClientConn>> ClientConn::Open(const std::string& host, uint16_t port,
                                                      const std::string& source, Deadline deadline) {
  auto impl = std::make_unique<Impl>();
  impl->peer = host + ":" + std::to_string(port);
  error_code ec;
  asio::ip::address_v4 from;
  if (!source.empty()) {
    from = asio::ip::make_address_v4(source, ec);
    if (ec) return Status::Error("bad source address \"" + source + "\"");
  }
  auto endpoints = Resolve(impl->ioc, host, port);
  if (!endpoints.ok()) return endpoints.status();

  // A socket per address tried, as a failed connect leaves its socket
  // unusable; the deadline bounds all attempts together.
  for (const tcp::endpoint& endpoint : *endpoints) {
    error_code ignored;
    impl->socket.close(ignored);
    impl->socket.open(tcp::v4(), ec);
    if (!ec && !source.empty()) {
      impl->socket.bind(tcp::endpoint(from, 0), ec);
      if (ec) return Status::Error("bind " + source + ": " + Reason(ec));
    }
    if (!ec) ec = impl->Run(deadline, [&](auto done) { impl->socket.async_connect(endpoint, done); });
    if (!ec || ec == beast::error::timeout) break;
  }
  if (ec) return Status::Error("connect " + impl->peer + ": " + Reason(ec));
  return std::unique_ptr<ClientConn>(new ClientConn(std::move(impl)));
}

Status ClientConn::Write(std::string_view bytes, Deadline deadline) {
  error_code ec = impl_->Run(deadline, [&](auto done) {
    asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                      [done](error_code e, size_t) { done(e); });
  });
  if (ec) return Status::Error("send request to " + impl_->peer + ": " + Reason(ec));
  return Status::OK();
}

Result<ClientReply> ClientConn::ReadReply(bool head, size_t max_body_bytes, Deadline deadline) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxReplyHeaderBytes);
  parser.body_limit(max_body_bytes);
  parser.skip(head);
  error_code ec = impl_->Run(deadline, [&](auto done) {
    bhttp::async_read_header(impl_->socket, impl_->buffer, parser, [done](error_code e, size_t) { done(e); });
  });
  // The parser of Boost 1.74 does not hold a declared Content-Length to the
  // body limit (it does for chunked and read-to-end bodies), so it is
  // checked here before the body is read.
  if (!ec && !parser.is_done() && parser.content_length() && *parser.content_length() > max_body_bytes) {
    ec = bhttp::error::body_limit;
  }
  if (!ec && !parser.is_done()) {
    ec = impl_->Run(deadline, [&](auto done) {
      bhttp::async_read(impl_->socket, impl_->buffer, parser, [done](error_code e, size_t) { done(e); });
    });
  }
  if (ec == bhttp::error::body_limit) {
    return Status::Error("read reply from " + impl_->peer + ": body larger than " + std::to_string(max_body_bytes) +
                         " bytes");
  }
  if (ec) return Status::Error("read reply from " + impl_->peer + ": " + Reason(ec));

  ClientReply reply;
  const auto& msg = parser.get();
  reply.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    reply.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
  }
  reply.body = msg.body();
  return reply;
}

bool ClientConn::ClosedBefore(Deadline deadline) {
  impl_->buffer.clear();
  char scratch[4096];
  std::function<void()> read;
  error_code ec = impl_->Run(deadline, [&](auto done) {
    read = [&, done] {
      impl_->socket.async_read_some(asio::buffer(scratch), [&, done](error_code e, size_t) {
        if (e) return done(e);
        read();
      });
    };
    read();
  });
  return ec && ec != beast::error::timeout;
}

}  // namespace quillora::http
