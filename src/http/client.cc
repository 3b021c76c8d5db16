// The blocking client over Boost.Beast. Each step is started
// asynchronously and the io_context is run until it completes; the stream's
// expiry, set to the one deadline of the exchange before every step, ends a
// step that would wait past it.
#include <utility>  // before Asio: Boost 1.74 under g++ 12 in C++20 needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <exception>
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
std::string Reason(const error_code& ec, const ClientRequest& r) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::host_unreachable) return "no route to host";
  if (ec == asio::error::network_unreachable) return "network is unreachable";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "host not found";
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return "connection closed before the answer ended";
  }
  if (ec == bhttp::error::body_limit) return "body larger than " + std::to_string(r.max_body_bytes) + " bytes";
  if (ec == bhttp::error::header_limit) return "header larger than " + std::to_string(kMaxReplyHeaderBytes) + " bytes";
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The IPv4 endpoints of the peer; an address text is taken as it is.
Result<std::vector<tcp::endpoint>> Resolve(asio::io_context& ioc, const ClientRequest& r) {
  error_code ec;
  asio::ip::address_v4 literal = asio::ip::make_address_v4(r.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, r.port)};
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), r.host, std::to_string(r.port), ec);
  if (ec) return Status::Error("resolve " + r.host + ": " + Reason(ec, r));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return Status::Error("resolve " + r.host + ": host not found");
  return endpoints;
}

bhttp::request<bhttp::string_body> BuildRequest(const ClientRequest& r, const std::string& peer) {
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(r.method);
  req.target(r.target);
  if (!r.headers.Has("Host")) req.set(bhttp::field::host, peer);
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!IsFramingField(name)) req.insert(name, value);
  }
  req.set(bhttp::field::connection, "close");
  req.body() = r.body;
  req.prepare_payload();
  return req;
}

// Runs the started step to its end. The stream's expiry bounds it, so run()
// returns.
void RunStep(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

Result<ClientReply> Exchange(const ClientRequest& r) {
  const std::string peer = r.host + ":" + std::to_string(r.port);
  const auto deadline = std::chrono::steady_clock::now() + r.timeout;
  asio::io_context ioc;

  auto endpoints = Resolve(ioc, r);
  if (!endpoints.ok()) return endpoints.status();

  beast::tcp_stream stream(ioc);
  error_code ec;
  stream.expires_at(deadline);
  stream.async_connect(*endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
  RunStep(ioc);
  if (ec) return Status::Error("connect " + peer + ": " + Reason(ec, r));

  auto req = BuildRequest(r, peer);
  stream.expires_at(deadline);
  bhttp::async_write(stream, req, [&](error_code e, size_t) { ec = e; });
  RunStep(ioc);
  if (ec) return Status::Error("send request to " + peer + ": " + Reason(ec, r));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxReplyHeaderBytes);
  parser.body_limit(r.max_body_bytes);
  parser.skip(r.method == "HEAD");
  stream.expires_at(deadline);
  bhttp::async_read_header(stream, buffer, parser, [&](error_code e, size_t) { ec = e; });
  RunStep(ioc);
  // The parser of Boost 1.74 does not hold a declared Content-Length to the
  // body limit (it does for chunked and read-to-end bodies), so it is
  // checked here before the body is read.
  if (!ec && !parser.is_done() && parser.content_length() && *parser.content_length() > r.max_body_bytes) {
    ec = bhttp::error::body_limit;
  }
  if (!ec && !parser.is_done()) {
    stream.expires_at(deadline);
    bhttp::async_read(stream, buffer, parser, [&](error_code e, size_t) { ec = e; });
    RunStep(ioc);
  }
  if (ec) return Status::Error("read reply from " + peer + ": " + Reason(ec, r));

  stream.socket().shutdown(tcp::socket::shutdown_both, ec);  // the peer may have gone; nothing to tell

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

}  // namespace

Result<ClientReply> Send(const ClientRequest& request) {
  if (Status s = CheckRequest(request); !s.ok()) return s;
  try {
    return Exchange(request);
  } catch (const std::exception& e) {
    return Status::Error("request to " + request.host + ":" + std::to_string(request.port) + ": " + e.what());
  }
}

}  // namespace quillora::http
