/*
 * Turns a method, target, headers and body into HTTP/1.1 request text, sends it to a server on
 * loopback and hands back the parsed answer. Fetch forwards to FetchFrom, which opens a Conn,
 * sends what RequestText built and reads one reply; the connection ends with the Conn when the
 * function returns. A Conn holds nothing but the ClientConn it wraps, and each step gets a fresh
 * deadline when it starts, so the bounds of connecting, sending and reading add up.
 */
#include "http/testing.h"

#include <limits>

namespace quillora::http::testing {
namespace {

// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait.
ClientConn::Deadline After(std::chrono::milliseconds bound) { return std::chrono::steady_clock::now() + bound; }

}  // namespace

Conn::Conn(std::unique_ptr<ClientConn> conn) : conn_(std::move(conn)) {}

Result<std::unique_ptr<Conn>> Conn::Open(uint16_t port, const std::string& from) {
  auto conn = ClientConn::Open("127.0.0.1", port, from, After(kBound));
  if (!conn.ok()) return conn.status();
  // The constructor is private, which std::make_unique can't reach.
  return std::unique_ptr<Conn>(new Conn(std::move(conn).value()));
}

Status Conn::Send(std::string_view bytes) { return conn_->Write(bytes, After(kBound)); }

Result<Reply> Conn::ReadReply(bool head, std::chrono::milliseconds bound) {
  return conn_->ReadReply(head, std::numeric_limits<size_t>::max(), After(bound));
}

bool Conn::ClosedWithin(std::chrono::milliseconds bound) { return conn_->ClosedBefore(After(bound)); }

std::string RequestText(uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                        std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!headers.Has("Host")) text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [name, value] : headers.Fields()) text.append(name).append(": ").append(value).append("\r\n");
  // A POST with an empty body still sends "Content-Length: 0"; a GET without a body sends no such
  // header.
  if (!body.empty() || method == "POST") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

Result<Reply> Fetch(uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                    std::string_view body) {
  return FetchFrom("127.0.0.1", port, method, target, headers, body);
}

Result<Reply> FetchFrom(const std::string& from, uint16_t port, std::string_view method, std::string_view target,
                        const Headers& headers, std::string_view body) {
  auto conn = Conn::Open(port, from);
  if (!conn.ok()) return conn.status();
  Headers with_close = headers;
  with_close.Set("Connection", "close");
  if (Status s = (*conn)->Send(RequestText(port, method, target, with_close, body)); !s.ok()) return s;
  // The comparison is case-sensitive, so "head" would be read as an answer that may have a body.
  return (*conn)->ReadReply(method == "HEAD");
}

}  // namespace quillora::http::testing
