// The settings page's listener side: the host check, the key and origin
// guard, the routes, the page itself and the two small API handlers.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_text.h"
#include "server/json_answer.h"
#include "server/page.h"
#include "server/server.h"

namespace quillora::server {
namespace {

constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "frame-ancestors 'none'";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Browsers send the serialized origin of the calling page: a page served
// from the loopback address by plain http is ours; any other is not.
bool IsLoopbackOrigin(std::string_view origin) {
  return origin.empty() || StartsWith(origin, "http://127.0.0.1:") || StartsWith(origin, "http://localhost:");
}

}  // namespace


// A DNS-rebinding page reaches this listener under its own host name; only
// the loopback names with our port are answered.
http::Handler Server::HostCheck(int port, http::Handler next) const {
  const std::string ip_host = "127.0.0.1:" + std::to_string(port);
  const std::string name_host = "localhost:" + std::to_string(port);
  return [ip_host, name_host, next = std::move(next)](http::Request& r) {
    const std::string host = r.Host();
    if (host != ip_host && host != name_host) return http::Response::PlainText(403, "bad host");
    http::Response resp = next(r);
    resp.headers.Set("Cache-Control", "no-store");
    resp.headers.Set("X-Frame-Options", "DENY");
    return resp;
  };
}

http::Handler Server::Guard(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r) {
    // The header wins even when it is wrong: the query is only for what
    // the browser loads by itself (the QR image, the CSV download).
    std::string presented = r.Header("X-QL-Local");
    if (presented.empty()) presented = r.Query("k");
    if (d_.LocalKey.empty() || !pair::ConstantTimeEqual(presented, d_.LocalKey)) {
      return WriteJSON(401, Json{{"error", "open Quillora from the tray icon"}});
    }
    if (!IsLoopbackOrigin(r.Header("Origin"))) return WriteJSON(403, Json{{"error", "bad origin"}});
    return next(r);
  };
}

http::Handler Server::Local(int port) {
  auto router = std::make_shared<http::Router>();
  using Method = http::Response (Server::*)(http::Request&);
  auto bind = [this](Method m) { return [this, m](http::Request& r) { return (this->*m)(r); }; };
  router->Handle("GET", "/", bind(&Server::LocalPage));
  const std::tuple<const char*, const char*, Method> api[] = {
      {"GET", "/local/state", &Server::LocalState},
      {"GET", "/local/qr.png", &Server::LocalQR},
      {"POST", "/local/decide", &Server::LocalDecide},
      {"POST", "/local/settings", &Server::LocalSettings},
      {"POST", "/local/unpair", &Server::LocalUnpair},
      {"POST", "/local/clear-log", &Server::LocalClearLog},
      {"GET", "/local/log.csv", &Server::LocalCSV},
      {"POST", "/local/make-private", &Server::LocalMakePrivate},
      {"GET", "/local/connection", &Server::LocalConnection},
      {"POST", "/local/firewall", &Server::LocalFirewall},
      {"POST", "/local/open", &Server::LocalOpen},
      {"POST", "/local/onboarded", &Server::LocalOnboarded},
  };
  for (const auto& [method, path, handler] : api) router->Handle(method, path, Guard(bind(handler)));
  return HostCheck(port, [router](http::Request& r) { return (*router)(r); });
}

http::Response Server::LocalPage(http::Request&) {
  http::Response resp;
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  resp.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
  resp.body.assign(kPageHTML, kPageHTMLSize);
  return resp;
}

http::Response Server::LocalClearLog(http::Request&) {
  ClearLog();
  return WriteOK();
}

http::Response Server::LocalOnboarded(http::Request&) {
  // A failed save keeps the change in memory; the page is told ok either way.
  (void)d_.Cfg->Update([](config::File& f) { f.onboarded = true; });
  return WriteOK();
}

http::Response Server::LocalCSV(http::Request&) {
  CsvFile csv = LogCsv(ScanLogEntries(), Now());
  http::Response resp;
  resp.headers.Set("Content-Type", kCsvContentType);
  resp.headers.Set("Content-Disposition", csv.disposition);
  resp.body = std::move(csv.body);
  return resp;
}

}  // namespace quillora::server
