// The phone API's listener side: its routes, the local-network filter and
// the signed-request wrapper.
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "server/json_answer.h"
#include "server/network.h"
#include "server/phone_filter.h"
#include "server/refusals.h"
#include "server/server.h"

namespace quillora::server {
namespace {

constexpr char kLocalSuffix[] = ".local";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsDottedQuad(std::string_view s) {
  for (int part = 0; part < 4; part++) {
    const size_t end = part < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return false;
    const std::string_view digits = s.substr(0, end);
    if (digits.empty() || digits.size() > 3 || !AllOf(digits, IsDigit) || std::stoi(std::string(digits)) > 255) {
      return false;
    }
    s.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

bool IsIPv6Char(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool IsLabelChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A multicast DNS name: non-empty labels of letters, digits and "-",
// the last one "local".
bool IsLocalName(std::string_view name) {
  const size_t suffix = sizeof kLocalSuffix - 1;
  if (name.size() <= suffix || !EqualFoldASCII(name.substr(name.size() - suffix), kLocalSuffix)) {
    return false;
  }
  name.remove_suffix(suffix);
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || !AllOf(label, IsLabelChar)) return false;
    start = end + 1;
  }
  return true;
}

// Refused requests are logged at most once a minute per address, and the
// record of those logged is bounded, so that a flood from many addresses
// neither fills the log nor grows memory.
class RefusalLog {
 public:
  static constexpr int64_t kQuietMs = 60 * 1000;
  static constexpr size_t kMaxAddresses = 4096;

  bool ShouldLog(const std::string& ip, const Time& now) {
    const int64_t t = now.UnixMillis();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = last_.find(ip);
    if (it != last_.end() && t - it->second < kQuietMs) return false;
    if (it == last_.end() && last_.size() >= kMaxAddresses) {
      Forget(t);
      if (last_.size() >= kMaxAddresses) return false;
    }
    last_[ip] = t;
    return true;
  }

 private:
  // Drops the addresses whose last line is older than a minute.
  void Forget(int64_t t) {
    for (auto it = last_.begin(); it != last_.end();) {
      it = t - it->second >= kQuietMs ? last_.erase(it) : std::next(it);
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, int64_t> last_;
};

// No answer of the phone API may be kept by a cache on the way.
void NoStore(http::Response& response) { response.headers.Set("Cache-Control", "no-store"); }

Json ErrorJson(const std::string& error, const std::string& cause = "") {
  Json j = Json::object();
  if (!cause.empty()) j["cause"] = cause;
  j["error"] = error;
  return j;
}

// Why a signed request that failed its check was refused, for the PC's user:
// a wrong signature and missing headers alike mean the phone must pair again.
std::string SignatureRefusal(const Status& failed, const http::Request& r, const Time& now) {
  if (!failed.Is(pair::ErrClockSkew)) return kReasonUnpaired;
  const std::string sent = r.Header("X-QL-Time");
  int64_t phone_ms = 0;
  std::from_chars(sent.data(), sent.data() + sent.size(), phone_ms);  // read once already by Verify
  return ClockReason(phone_ms, now.UnixMillis());
}

}  // namespace

void Server::RecordRefusal(const std::string& ip, std::string reason, bool alarm) {
  refusals_.Add(Refusal{Now(), ip, std::move(reason), alarm});
}

std::string_view RefusalText(PhoneRefusal reason) {
  switch (reason) {
    case PhoneRefusal::kNone:
      return "";
    case PhoneRefusal::kNotLocalNetwork:
      return "local network only";
    case PhoneRefusal::kWebPage:
      return kReasonWebPage;
  }
  return "";
}

bool IsPhoneHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos || !AllOf(inside, IsIPv6Char)) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && (port.empty() || port.size() > 5 || !AllOf(port, IsDigit))) return false;
    return true;
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !AllOf(port, IsDigit)) return false;
  }
  if (name.find(':') != std::string_view::npos) return false;
  return IsDottedQuad(name) || EqualFoldASCII(name, "localhost") || IsLocalName(name);
}

PhoneRefusal CheckPhoneRequest(std::string_view remote_addr, const http::Headers& headers) {
  if (!IsLocalNetwork(remote_addr)) return PhoneRefusal::kNotLocalNetwork;
  for (const auto& [name, value] : headers.Fields()) {
    static constexpr std::string_view kSecFetch = "Sec-Fetch-";
    if (EqualFoldASCII(name, "Origin") ||
        (name.size() >= kSecFetch.size() && EqualFoldASCII(std::string_view(name).substr(0, kSecFetch.size()), kSecFetch))) {
      return PhoneRefusal::kWebPage;
    }
  }
  if (headers.Count("Host") != 1 || !IsPhoneHost(headers.Get("Host"))) return PhoneRefusal::kWebPage;
  return PhoneRefusal::kNone;
}

http::Service Server::LanOnly(std::shared_ptr<const http::Router> router) {
  auto refusals = std::make_shared<RefusalLog>();
  // Every request is offered to `direct` first, so the filter there is the
  // pool's too.
  return {[router](http::Request& r) {
            http::Response resp = (*router)(r);
            NoStore(resp);
            return resp;
          },
          [this, router, refusals](http::Request& r, const http::Responder& answer) {
            const PhoneRefusal refusal = CheckPhoneRequest(r.RemoteAddr(), r.HeaderFields());
            if (refusal == PhoneRefusal::kNone) return router->Direct(r, answer.Edited(NoStore));
            const std::string text(RefusalText(refusal));
            RecordRefusal(r.RemoteAddr(), refusal == PhoneRefusal::kWebPage ? kReasonWebPage : kReasonOutside);
            if (refusal != PhoneRefusal::kNotLocalNetwork && refusals->ShouldLog(r.RemoteAddr(), Now())) {
              WriteLog("phone API: refused " + r.RemoteAddr() + ": " + text);
            }
            http::Response resp = http::Response::PlainText(403, text);
            if (refusal == PhoneRefusal::kWebPage) NoStore(resp);
            answer.Answer(std::move(resp));
            return true;
          }};
}

http::LaterHandler Server::SignedRoute(SignedHandler next, Answering answering) {
  return [this, next = std::move(next), answering](http::Request& r, http::Responder answer) {
    Result<std::string> body = r.ReadBody(kSignedBodyLimit);
    if (!body.ok()) return answer.Answer(WriteJSON(400, ErrorJson("bad body")));
    const std::string phone_id = r.Header("X-QL-Phone");
    const std::optional<config::Phone> found = d_.Cfg->FindPhone(phone_id);
    if (!found) {
      RecordRefusal(r.RemoteAddr(), kReasonUnpaired);
      return answer.Answer(WriteJSON(401, ErrorJson("this phone isn't paired with this PC", "unpaired")));
    }
    Result<std::string> key = pair::DecodeBase64URL(found->key);
    const Time t = Now();
    Result<int64_t> verified = key.ok() ? pair::Verify(*key, r.Method(), r.Path(), r.Header("X-QL-Time"),
                                                       r.Header("X-QL-Sig"), *body, found->last_time, t)
                                        : Result<int64_t>(pair::ErrBadSignature);
    if (!verified.ok()) {
      const bool resent = verified.status().Is(pair::ErrReplay);
      RecordRefusal(r.RemoteAddr(), resent ? kReasonResent : SignatureRefusal(verified.status(), r, t), !resent);
      const bool clock = verified.status().Is(pair::ErrClockSkew);
      return answer.Answer(WriteJSON(401, ErrorJson(verified.status().message(), clock ? "clock" : "auth")));
    }
    // The replay decision and the record of the new time are one update, so
    // two requests with the same time are never both accepted. The request
    // is answered once a save holding the new time is on disk (concurrent
    // requests share that save), so the time outlives a crash before the
    // handler runs; a failed save is not the phone's concern. Meanwhile no
    // thread waits for it.
    struct Accepted {
      bool replayed = false;
      config::Phone phone;
    };
    auto accepted = std::make_shared<Accepted>();
    accepted->phone = *found;
    auto record = [&](config::File& file) {
      for (config::Phone& p : file.phones) {
        if (p.id != phone_id) continue;
        if (p.last_time >= *verified) {
          accepted->replayed = true;
          return;
        }
        p.last_time = *verified;
        p.last_seen = t.UTC();
        accepted->phone = p;
        return;
      }
    };
    auto saved = [this, next, answering, answer, request = r, accepted, body = *body](const Status&) mutable {
      if (accepted->replayed) {
        RecordRefusal(request.RemoteAddr(), kReasonResent, /*alarm=*/false);
        return answer.Answer(WriteJSON(401, ErrorJson(pair::ErrReplay.message(), "auth")));
      }
      auto work = [next, request = std::move(request), accepted, body = std::move(body)]() mutable {
        return next(request, accepted->phone, body);
      };
      if (answering == Answering::kOnPool) return answer.AnswerFrom(std::move(work));
      // Here, on the store's thread: a throw is answered 500 and the thread goes on.
      answer.AnswerWith(std::move(work));
    };
    d_.Cfg->UpdateThen(record, std::move(saved));
  };
}

http::Service Server::LAN() {
  auto router = std::make_shared<http::Router>();
  router->HandleQuick("GET", "/api/hello", [this](http::Request& r) { return Hello(r); });
  router->Handle("POST", "/api/pair", [this](http::Request& r) { return PairRequest(r); });
  router->HandleQuick("GET", "/api/pair/{id}", [this](http::Request& r) { return PairStatus(r); });
  const auto signed_route = [&](const char* path, auto handler, Answering answering) {
    router->HandleLater("POST", path,
                        SignedRoute([this, handler](http::Request& r, const config::Phone& p, const std::string& b) {
                          return (this->*handler)(r, p, b);
                        }, answering));
  };
  signed_route("/api/scan", &Server::Scan, Answering::kOnPool);  // types
  signed_route("/api/status", &Server::PhoneStatus, Answering::kAtOnce);
  signed_route("/api/unpair", &Server::Unpair, Answering::kOnPool);  // saves
  return LanOnly(std::move(router));
}

}  // namespace quillora::server
