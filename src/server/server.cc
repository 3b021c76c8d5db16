/*
 * Supplies the server's small shared operations: the PC's identity, the address and network it
 * reports, and locked access to the scan log and the notice. Optional callbacks in d_ are tested
 * before use, and log changes leave as snapshots so that saving needs no lock.
 */
#include "server/server.h"

namespace quillora::server {
Time Server::Now() const { return d_.Now ? d_.Now() : Time::Now(); }

std::string PCNameOf(const config::Settings& settings) {
  return settings.pc_name.empty() ? "PC" : settings.pc_name;
}

std::string Server::PCName() const { return PCNameOf(d_.Cfg->GetSettings()); }

std::string Server::PCID() const { return pair::PCIDOf(pair::PublicKeyBytes(d_.PCKey)); }

std::string Server::PairFingerprint() const { return pair::Fingerprint(pair::PublicKeyBytes(d_.PCKey)); }

std::string Server::Network(const std::string& ip) const {
  if (!d_.IsPublic || ip.empty()) return "unknown";
  return d_.IsPublic(ip) ? "public" : "private";
}

std::string Server::IP() const {
  if (d_.LocalIPs) {
    const std::vector<std::string> ips = d_.LocalIPs();
    // An empty list is treated like an unset callback: both fall back to PrimaryIP().
    if (!ips.empty()) return ips.front();
  }
  return PrimaryIP();
}

void Server::WriteLog(const std::string& line) const {
  if (d_.Logf) d_.Logf(line);
}

// The task gets copies of the callback and the event, since it may run after this call has
// returned.
void Server::StartPing(const std::string& event) const {
  if (!d_.Ping || !d_.Tasks) return;
  (void)d_.Tasks->Spawn([cb = d_.Ping, event] { cb(event); });  // refused only while stopping
}

void Server::SetLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  scan_log_.SetPath(path);
}

std::vector<LogEntry> Server::ScanLogEntries() {
  std::lock_guard<std::mutex> lock(mu_);
  return scan_log_.Entries();
}

LogSnapshot Server::AddLog(const LogEntry& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  return scan_log_.Add(entry);
}

void Server::ClearLog() {
  LogSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snap = scan_log_.Clear();
  }
  snap.Save();
}

void Server::SetNotice(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  notice_ = text;
}

std::string Server::TakeNotice() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string n;
  // Reads and clears under one lock, so two callers cannot both receive the same notice.
  n.swap(notice_);
  return n;
}

}  // namespace quillora::server
