// The test client: asynchronous Asio operations run to completion or to a
// bound on the calling thread.
#include <utility>  // before Asio: Boost 1.74 under g++ 12 in C++20 needs std::exchange

#include <functional>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/testing.h"

namespace quillora::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Conn::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

  // Runs the started operation until `*done` or `bound`; past the bound the
  // operation is cancelled and runs to its (failed) end.
  void RunUntil(const bool* done, std::chrono::milliseconds bound) {
    ioc.restart();
    ioc.run_for(bound);
    if (!*done) {
      error_code ec;
      socket.cancel(ec);
      ioc.restart();
      ioc.run();
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Open(uint16_t port, const std::string& from) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  auto source = asio::ip::make_address_v4(from, ec);
  if (ec) return Status::Error("bad source address " + from);
  impl->socket.open(tcp::v4(), ec);
  if (!ec) impl->socket.bind(tcp::endpoint(source, 0), ec);
  if (ec) return Status::Error("bind " + from + ": " + ec.message());
  impl->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return Status::Error("connect: " + ec.message());
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Status Conn::Send(std::string_view bytes) {
  error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return Status::Error("send: " + ec.message());
  return Status::OK();
}

Result<Reply> Conn::ReadReply(bool head, std::chrono::milliseconds bound) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(head);
  bool done = false;
  error_code result;
  bhttp::async_read(impl_->socket, impl_->buffer, parser, [&](error_code ec, size_t) {
    result = ec;
    done = true;
  });
  impl_->RunUntil(&done, bound);
  if (result) return Status::Error("read reply: " + result.message());
  Reply reply;
  const auto& msg = parser.get();
  reply.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    reply.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
  }
  reply.body = msg.body();
  return reply;
}

bool Conn::ClosedWithin(std::chrono::milliseconds bound) {
  bool done = false, closed = false;
  char scratch[4096];
  std::function<void()> read = [&] {
    impl_->socket.async_read_some(asio::buffer(scratch), [&](error_code ec, size_t) {
      if (!ec) return read();
      closed = ec != asio::error::operation_aborted;
      done = true;
    });
  };
  impl_->buffer.clear();
  read();
  impl_->RunUntil(&done, bound);
  return closed;
}

std::string RequestText(uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                        std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!headers.Has("Host")) text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [name, value] : headers.Fields()) text.append(name).append(": ").append(value).append("\r\n");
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
  return (*conn)->ReadReply(method == "HEAD");
}

}  // namespace quillora::http::testing
