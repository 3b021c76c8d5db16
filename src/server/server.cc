#include "server/server.h"

#include <thread>

namespace quillora::server {
Time Server::now() const { return Now ? Now() : Time::Now(); }

std::string PCNameOf(const config::Settings& settings) {
  return settings.pc_name.empty() ? "PC" : settings.pc_name;
}

std::string Server::pcName() const { return PCNameOf(Cfg->Get().settings); }

std::string Server::PCID() const { return pair::PCIDOf(pair::PublicKeyBytes(PCKey)); }

std::string Server::pairFingerprint() const { return pair::Fingerprint(pair::PublicKeyBytes(PCKey)); }

std::string Server::network(const std::string& ip) const {
  if (!IsPublic || ip.empty()) return "unknown";
  return IsPublic(ip) ? "public" : "private";
}

std::string Server::ip() const {
  if (LocalIPs) {
    const std::vector<std::string> ips = LocalIPs();
    if (!ips.empty()) return ips.front();
  }
  return PrimaryIP();
}

void Server::log(const std::string& line) const {
  if (Logf) Logf(line);
}

void Server::ping(const std::string& event) const {
  if (!Ping) return;
  std::thread([cb = Ping, event] { cb(event); }).detach();
}

void Server::SetLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  scan_log_.SetPath(path);
}

std::vector<LogEntry> Server::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  return scan_log_.Entries();
}

void Server::addLog(const LogEntry& entry) {
  LogSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snap = scan_log_.Add(entry);
  }
  snap.Save();  // outside the lock: the file is written while requests go on
}

void Server::ClearLog() {
  LogSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snap = scan_log_.Clear();
  }
  snap.Save();
}

void Server::setNotice(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  notice_ = text;
}

std::string Server::takeNotice() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string n;
  n.swap(notice_);
  return n;
}

http::Handler Server::LAN() {
  auto router = std::make_shared<http::Router>();
  router->Handle("GET", "/api/hello", [this](http::Request& r) { return hello(r); });
  router->Handle("POST", "/api/pair", [this](http::Request& r) { return pairRequest(r); });
  router->Handle("GET", "/api/pair/{id}", [this](http::Request& r) { return pairStatus(r); });
  router->Handle("POST", "/api/scan", signedRoute([this](http::Request& r, const config::Phone& p, const std::string& b) {
                   return scan(r, p, b);
                 }));
  router->Handle("POST", "/api/status", signedRoute([this](http::Request& r, const config::Phone& p, const std::string& b) {
                   return status(r, p, b);
                 }));
  router->Handle("POST", "/api/unpair", signedRoute([this](http::Request& r, const config::Phone& p, const std::string& b) {
                   return unpair(r, p, b);
                 }));
  return lanOnly([router](http::Request& r) { return (*router)(r); });
}

}  // namespace quillora::server
