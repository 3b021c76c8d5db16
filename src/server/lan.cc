// The phone API's listener side: its routes, the local-network filter and
// the signed-request wrapper.
#include <charconv>

#include "server/json_answer.h"
#include "server/network.h"
#include "server/server.h"

namespace quillora::server {
namespace {

http::Response LanRefusal() { return http::Response::PlainText(403, "local network only"); }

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

http::Service Server::LanOnly(std::shared_ptr<const http::Router> router) {
  // Every request is offered to `direct` first, so the filter there is the
  // pool's too.
  return {[router](http::Request& r) {
            http::Response resp = (*router)(r);
            NoStore(resp);
            return resp;
          },
          [this, router](http::Request& r, const http::Responder& answer) {
            if (!IsLocalNetwork(r.RemoteAddr())) {
              RecordRefusal(r.RemoteAddr(), kReasonOutside);
              answer.Answer(LanRefusal());
              return true;
            }
            return router->Direct(r, answer.Edited(NoStore));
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
