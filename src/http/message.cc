// Headers, Request and Response: the parts handlers see, free of any
// socket.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/strings.h"
#include "http/http.h"
#include "http/internal.h"

namespace quillora::http {
namespace internal {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Unescape(std::string_view in, bool plus_is_blank, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

namespace {

// The Content-Length of a head: every value of every field, split at
// commas, must be the same run of decimal digits. -1 when absent, -2 when
// malformed or conflicting.
int64_t ContentLength(const Headers& headers) {
  constexpr int64_t kAbsent = -1, kBad = -2;
  std::string_view value;  // the first one seen
  for (const auto& [name, field] : headers.Fields()) {
    if (!EqualFoldASCII(name, "Content-Length")) continue;
    std::string_view rest = field;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view v = Trim(rest.substr(0, comma), IsSpaceOrTab);
      if (v.empty() || v.size() > 15 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kBad;
      }
      if (value.empty()) value = v;
      if (v != value) return kBad;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return value.empty() ? kAbsent : std::stoll(std::string(value));
}

}  // namespace

Refusal CheckHead(const Headers& headers, unsigned version) {
  static constexpr Refusal kBadRequest{400, "400 Bad Request"};
  size_t hosts = headers.Count("Host");
  if (hosts > 1 || (version >= 11 && hosts == 0)) return kBadRequest;
  int64_t length = ContentLength(headers);
  if (length == -2) return kBadRequest;
  size_t codings = headers.Count("Transfer-Encoding");
  if (codings == 0) return {};
  if (length != -1) return kBadRequest;
  if (codings > 1 || !EqualFoldASCII(Trim(headers.Get("Transfer-Encoding"), IsSpaceOrTab), "chunked")) {
    return {501, "501 Not Implemented: unsupported Transfer-Encoding"};
  }
  return {};
}

bool OriginForm(std::string_view target, std::string* origin, std::string* authority) {
  authority->clear();
  if (!target.empty() && target[0] == '/') {
    origin->assign(target);
    return true;
  }
  size_t colon = target.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = target.substr(0, colon);
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return false;
  std::string_view rest = target.substr(colon + 3);
  size_t end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view host = rest.substr(0, end);
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  authority->assign(host);
  origin->assign(end < rest.size() && rest[end] == '/' ? "" : "/");
  origin->append(rest.substr(end));
  return true;
}

}  // namespace internal

namespace {

using internal::Unescape;

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  Result<std::string> Read(size_t limit) override { return body_.substr(0, limit); }
  bool InHand() const override { return true; }

 private:
  std::string body_;
};

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const { return Count(name) > 0; }

size_t Headers::Count(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->second = std::string(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); }),
                fields_.end());
}

Result<Request> Request::Make(std::string method, std::string_view target, Headers headers, std::string body,
                              std::string remote_addr, std::string local_addr) {
  return Make(std::move(method), target, std::move(headers), std::make_shared<StringBody>(std::move(body)),
              std::move(remote_addr), std::move(local_addr));
}

Result<Request> Request::Make(std::string method, std::string_view target, Headers headers,
                              std::shared_ptr<BodySource> body, std::string remote_addr, std::string local_addr) {
  static const Status kMalformed = Status::Error("malformed request target");
  if (target.empty() || target[0] != '/') return kMalformed;
  Request r;
  size_t question = target.find('?');
  r.raw_path_ = std::string(target.substr(0, question));
  if (question != std::string_view::npos) r.raw_query_ = std::string(target.substr(question + 1));
  if (!Unescape(r.raw_path_, false, &r.path_)) return kMalformed;
  r.method_ = std::move(method);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  r.remote_addr_ = std::move(remote_addr);
  r.local_addr_ = std::move(local_addr);
  return r;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, &key)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &value)) continue;
    return value;
  }
  return "";
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  return "";
}

void Request::SetParam(std::string name, std::string value) {
  for (auto& [n, v] : params_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

Result<std::string> Request::ReadBody(size_t limit) {
  if (!body_) return std::string();
  return body_->Read(limit);
}

struct Responder::State {
  State(std::shared_ptr<Target> t, bool answer_when_dropped)
      : target(std::move(t)), answer_when_dropped(answer_when_dropped) {}
  ~State() {
    if (answer_when_dropped && !answered.exchange(true)) {
      target->Send(Response::PlainText(500, "500 Internal Server Error"));
    }
  }
  const std::shared_ptr<Target> target;
  const bool answer_when_dropped;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::shared_ptr<Target> target) : Responder(std::move(target), true) {}

Responder::Responder(std::shared_ptr<Target> target, bool answer_when_dropped)
    : state_(std::make_shared<State>(std::move(target), answer_when_dropped)) {}

void Responder::Answer(Response response) const {
  if (!state_->answered.exchange(true)) state_->target->Send(std::move(response));
}

void Responder::AnswerFrom(std::function<Response()> work) const {
  if (!state_->answered.exchange(true)) state_->target->SendFrom(std::move(work));
}

void Responder::AnswerWith(std::function<Response()> work) const {
  if (!state_->answered.exchange(true)) state_->target->SendWith(std::move(work));
}

Responder Responder::Edited(std::function<void(Response&)> edit) const {
  class Editing : public Target {
   public:
    Editing(Responder inner, std::function<void(Response&)> edit) : inner_(std::move(inner)), edit_(std::move(edit)) {}
    void Send(Response response) override {
      edit_(response);
      inner_.Answer(std::move(response));
    }
    void SendFrom(std::function<Response()> work) override { inner_.AnswerFrom(EditedWork(std::move(work))); }
    void SendWith(std::function<Response()> work) override { inner_.AnswerWith(EditedWork(std::move(work))); }

   private:
    std::function<Response()> EditedWork(std::function<Response()> work) const {
      return [work = std::move(work), edit = edit_] {
        Response response = work();
        edit(response);
        return response;
      };
    }

    const Responder inner_;
    const std::function<void(Response&)> edit_;
  };
  // Dropped unanswered, it only lets go of the original, which answers
  // once its own last copy is gone.
  return Responder(std::make_shared<Editing>(*this, std::move(edit)), false);
}

Response Response::PlainText(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body.push_back('\n');
  return r;
}

}  // namespace quillora::http
