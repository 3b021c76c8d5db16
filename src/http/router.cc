// Method-and-path routing with "{name}" segments, 404 and 405.
#include <algorithm>
#include <cassert>
#include <future>
#include <optional>
#include <set>

#include "http/http.h"
#include "http/internal.h"

namespace quillora::http {
namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}. REQUIRES: `path` begins with "/".
std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest = rest.substr(slash + 1);
  }
}

bool IsParam(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string ParamName(const std::string& segment) { return segment.substr(1, segment.size() - 2); }

// Each segment of the raw path with its escapes resolved, so that an
// escaped "/" stays inside its segment. Empty when an escape is bad.
std::optional<std::vector<std::string>> DecodedSegments(const std::string& raw_path) {
  std::vector<std::string> out;
  for (const std::string& raw : SplitSegments(raw_path)) {
    std::string decoded;
    if (!internal::Unescape(raw, false, &decoded)) return std::nullopt;
    out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  Add(Route{std::move(method), {}, Kind::kPooled, std::move(handler), nullptr}, pattern);
}

void Router::HandleQuick(std::string method, std::string_view pattern, Handler handler) {
  Add(Route{std::move(method), {}, Kind::kQuick, std::move(handler), nullptr}, pattern);
}

void Router::HandleLater(std::string method, std::string_view pattern, LaterHandler handler) {
  Add(Route{std::move(method), {}, Kind::kLater, nullptr, std::move(handler)}, pattern);
}

void Router::Add(Route route, std::string_view pattern) {
  assert(!pattern.empty() && pattern[0] == '/');
  route.segments = SplitSegments(pattern);
  assert(std::none_of(routes_.begin(), routes_.end(), [&](const Route& r) {
    return r.method == route.method && r.segments == route.segments;
  }));
  routes_.push_back(std::move(route));
}

Router::Match Router::Find(const Request& request) const {
  Match found;
  auto segments = DecodedSegments(request.RawPath());
  if (!segments) return found;
  found.segments = std::move(*segments);

  auto matches = [&](const Route& r) {
    if (r.segments.size() != found.segments.size()) return false;
    for (size_t i = 0; i < r.segments.size(); ++i) {
      const std::string& want = r.segments[i];
      const std::string& got = found.segments[i];
      if (IsParam(want) ? got.empty() : want != got) return false;
    }
    return true;
  };
  // Literal beats parameter at the first segment where they differ; at the
  // same pattern, the exact method beats GET serving HEAD.
  auto better = [&](const Route& a, const Route& b) {
    for (size_t i = 0; i < a.segments.size(); ++i) {
      bool a_param = IsParam(a.segments[i]), b_param = IsParam(b.segments[i]);
      if (a_param != b_param) return !a_param;
    }
    return a.method == request.Method() && b.method != request.Method();
  };
  auto serves = [&](const Route& r) {
    return r.method == request.Method() || (request.Method() == "HEAD" && r.method == "GET");
  };

  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    if (!matches(r)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    if (serves(r) && (found.route == nullptr || better(r, *found.route))) found.route = &r;
  }
  for (const std::string& m : allowed) found.allow += (found.allow.empty() ? "" : ", ") + m;
  return found;
}

const Router::Route* Router::Choose(const Match& found, Request& request, Response* answer) const {
  if (found.route == nullptr && found.allow.empty()) {
    *answer = Response::PlainText(404, "404 page not found");
    return nullptr;
  }
  if (found.route == nullptr) {
    *answer = Response::PlainText(405, "405 method not allowed");
    answer->headers.Set("Allow", found.allow);
    return nullptr;
  }
  const Route& chosen = *found.route;
  for (size_t i = 0; i < chosen.segments.size(); ++i) {
    if (IsParam(chosen.segments[i])) request.SetParam(ParamName(chosen.segments[i]), found.segments[i]);
  }
  return &chosen;
}

namespace {

// The answer of a later handler called by a thread that can wait for it:
// work handed to AnswerFrom runs on that thread.
class Waiting : public Responder::Target {
 public:
  void Send(Response response) override {
    answer_.set_value([response = std::move(response)]() mutable { return std::move(response); });
  }
  // The waiting thread runs the work: it may block, and its throw is the
  // waiting handler's.
  void SendFrom(std::function<Response()> work) override { answer_.set_value(std::move(work)); }
  void SendWith(std::function<Response()> work) override { answer_.set_value(std::move(work)); }
  std::future<std::function<Response()>> Answer() { return answer_.get_future(); }

 private:
  std::promise<std::function<Response()>> answer_;
};

}  // namespace

Response Router::operator()(Request& request) const {
  Response answer;
  const Route* chosen = Choose(Find(request), request, &answer);
  if (chosen == nullptr) return answer;
  if (chosen->kind != Kind::kLater) return chosen->handler(request);
  auto waiting = std::make_shared<Waiting>();
  std::future<std::function<Response()>> later = waiting->Answer();
  chosen->later(request, Responder(waiting));
  return later.get()();
}

bool Router::Direct(Request& request, const Responder& responder) const {
  const Match found = Find(request);
  const Route* route = found.route;
  if (route != nullptr && (route->kind == Kind::kPooled || (route->kind == Kind::kLater && !request.BodyInHand()))) {
    return false;
  }
  Response answer;
  const Route* chosen = Choose(found, request, &answer);
  if (chosen == nullptr) {
    responder.Answer(std::move(answer));
  } else if (chosen->kind == Kind::kQuick) {
    responder.Answer(chosen->handler(request));
  } else {
    chosen->later(request, responder);
  }
  return true;
}

}  // namespace quillora::http
