// The phone API's listener side: the local-network filter and the
// signed-request wrapper.
#include "server/json_answer.h"
#include "server/network.h"
#include "server/server.h"

namespace quillora::server {

http::Handler Server::LanOnly(http::Handler next) const {
  return [next = std::move(next)](http::Request& r) {
    if (!IsLocalNetwork(r.RemoteAddr())) return http::Response::PlainText(403, "local network only");
    http::Response resp = next(r);
    resp.headers.Set("Cache-Control", "no-store");
    return resp;
  };
}

namespace {

Json ErrorJson(const std::string& error, const std::string& cause = "") {
  Json j = Json::object();
  if (!cause.empty()) j["cause"] = cause;
  j["error"] = error;
  return j;
}

}  // namespace

http::Handler Server::SignedRoute(SignedHandler next) {
  return [this, next = std::move(next)](http::Request& r) {
    Result<std::string> body = r.ReadBody(kSignedBodyLimit);
    if (!body.ok()) return WriteJSON(400, ErrorJson("bad body"));
    const std::string phone_id = r.Header("X-QL-Phone");
    const std::optional<config::Phone> found = d_.Cfg->FindPhone(phone_id);
    if (!found) return WriteJSON(401, ErrorJson("this phone isn't paired with this PC", "unpaired"));
    Result<std::string> key = pair::DecodeBase64URL(found->key);
    const Time t = Now();
    Result<int64_t> verified = key.ok() ? pair::Verify(*key, r.Method(), r.Path(), r.Header("X-QL-Time"),
                                                       r.Header("X-QL-Sig"), *body, found->last_time, t)
                                        : Result<int64_t>(pair::ErrBadSignature);
    if (!verified.ok()) {
      const bool clock = verified.status().Is(pair::ErrClockSkew);
      return WriteJSON(401, ErrorJson(verified.status().message(), clock ? "clock" : "auth"));
    }
    // The replay decision and the record of the new time are one update, so
    // two requests with the same time are never both accepted. Update returns
    // once a save holding the new time is on disk (concurrent requests share
    // that save), so the time outlives a crash before the handler runs; a
    // failed save is not the phone's concern.
    config::Phone current = *found;
    bool replayed = false;
    (void)d_.Cfg->Update([&](config::File& file) {
      for (config::Phone& p : file.phones) {
        if (p.id != phone_id) continue;
        if (p.last_time >= *verified) {
          replayed = true;
          return;
        }
        p.last_time = *verified;
        p.last_seen = t.UTC();
        current = p;
        return;
      }
    });
    if (replayed) return WriteJSON(401, ErrorJson(pair::ErrReplay.message(), "auth"));
    return next(r, current, *body);
  };
}

}  // namespace quillora::server
