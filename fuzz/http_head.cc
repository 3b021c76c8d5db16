// The request head and body framing as the listener reads them, on any
// bytes: a head that is served must leave no doubt where its body ends
// (the parser and our checks agree), and reading the body never fails
// any other way than with an error.
#include <algorithm>
#include <array>
#include <string>

#include "fuzz/check.h"
#include "http/head.h"

namespace {

namespace bhttp = boost::beast::http;
using quillora::http::Request;
using quillora::http::internal::HeadParser;

constexpr size_t kMaxHeaderBytes = 16 * 1024;  // the listener's default

// Gives the parser the stream as reads from a socket would: `piece` more
// bytes each time, on top of what it has not taken yet, until the head is
// read. Returns how many bytes the parser took.
size_t PutHead(HeadParser& parser, std::string_view bytes, size_t piece, boost::system::error_code& ec) {
  size_t used = 0, end = 0;
  while (!ec && !parser.is_header_done()) {
    if (end == bytes.size()) break;  // the peer sent no more
    end = std::min(bytes.size(), end + piece);
    used += parser.put(boost::asio::buffer(bytes.data() + used, end - used), ec);
    if (ec == bhttp::error::need_more) ec = {};
  }
  return used;
}

void ReadBody(HeadParser& parser, std::string_view rest) {
  std::array<char, 64> sink;
  boost::system::error_code ec;
  while (!parser.is_done() && !rest.empty()) {
    parser.get().body().data = sink.data();
    parser.get().body().size = sink.size();
    size_t taken = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    FUZZ_CHECK(taken <= rest.size());
    rest.remove_prefix(taken);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more) return;
    if (ec) return;  // the listener answers with a read error
    if (taken == 0 && parser.get().body().size == sink.size()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the size of the reads, the rest is the stream.
  size_t piece = 1 + data[0] % 64;
  std::string_view bytes = quillora::fuzz::Text(data + 1, size - 1);

  HeadParser parser;
  quillora::http::internal::PrepareParser(&parser, kMaxHeaderBytes);
  boost::system::error_code ec;
  size_t used = PutHead(parser, bytes, piece, ec);
  if (ec) {
    auto refusal = quillora::http::internal::ReadRefusal(ec);
    FUZZ_CHECK(refusal.status == 0 || refusal.status == 400 || refusal.status == 431);
    return 0;
  }
  if (!parser.is_header_done()) return 0;

  auto head = quillora::http::internal::TakeHead(parser.get().base());
  if (head.refusal.status != 0) {
    FUZZ_CHECK(head.refusal.status == 400 || head.refusal.status == 501);
    return 0;
  }
  // Served: one way to find the end of the body, the one the parser uses.
  const auto& h = head.headers;
  FUZZ_CHECK(!head.method.empty());
  FUZZ_CHECK(!head.target.empty() && head.target[0] == '/');
  FUZZ_CHECK(h.Count("Host") <= 1);
  size_t codings = h.Count("Transfer-Encoding");
  FUZZ_CHECK(codings <= 1);
  FUZZ_CHECK(parser.chunked() == (codings == 1));
  if (codings == 1) FUZZ_CHECK(h.Count("Content-Length") == 0);
  if (h.Count("Content-Length") > 0) FUZZ_CHECK(parser.content_length().has_value());

  (void)Request::Make(head.method, head.target, head.headers);  // a bad escape is a 400
  ReadBody(parser, bytes.substr(used));
  return 0;
}
