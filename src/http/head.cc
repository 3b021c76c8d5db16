/*
 * Sets up the Beast parser's limits, turns its read errors into answers, and makes a Head from
 * what it parsed, with the first check that fails deciding the refusal.
 */
#include "http/head.h"

#include <cstdint>
#include <limits>

namespace quillora::http::internal {

namespace bhttp = boost::beast::http;

void PrepareParser(HeadParser* parser, size_t max_header_bytes) {
  parser->header_limit(static_cast<std::uint32_t>(max_header_bytes));
  // Beast 1.74 compares a Content-Length against an empty body limit as
  // exceeding it, so the limit is the largest one instead of none.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
}

Refusal ReadRefusal(const boost::system::error_code& ec) {
  // Tested before the category, which these two errors share with malformed input and which would
  // give 400.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return {431, "431 Request Header Fields Too Large"};
  }
  // end_of_stream has the same category but only means that the peer closed between requests, so
  // it gets status 0.
  bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                     ec != bhttp::error::end_of_stream;
  if (parse_error) return {400, "400 Bad Request"};
  return {};
}

Head TakeHead(const bhttp::request_header<>& req) {
  static constexpr Refusal kBadRequest{400, "400 Bad Request"};
  Head head;
  for (const auto& field : req) head.headers.Add(Std(field.name_string()), Std(field.value()));
  head.refusal = CheckHead(head.headers, req.version());
  if (head.refusal.status != 0) return head;
  std::string authority;
  if (!OriginForm(Std(req.target()), &head.target, &authority)) {
    head.refusal = kBadRequest;
    return head;
  }
  // Set leaves one Host field; CheckHead has by then seen the fields as sent.
  if (!authority.empty()) head.headers.Set("Host", authority);
  head.method = std::string(Std(req.method_string()));
  return head;
}

}  // namespace quillora::http::internal
