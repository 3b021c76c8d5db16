// The one object behind both HTTP servers: the phone API on the local
// network and the settings page on the loopback interface.
//
// The application object gives the server everything it uses once, at
// construction (Deps). Operation fields may be left empty, which means "not
// available"; every caller says what it does then.
//
// Thread safety: handlers run on many threads at once. The configuration
// store and the pairing book have locks of their own; the server's own
// state is guarded by `mu_`, and typing by `type_mu_`. The typing lock may
// be held while the store's or the server lock is taken, never the other
// way round. The typing lock is also held while the Foreground and Typer
// callbacks run: the title must belong to the window the scan is typed
// into, so it is read in the same turn. Those two take none of the
// server's locks. Every other callback runs with no lock of ours held.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/status.h"
#include "base/task_group.h"
#include "base/time.h"
#include "config/config.h"
#include "format/format.h"
#include "http/http.h"
#include "pair/book.h"
#include "pair/pair.h"
#include "server/network.h"
#include "server/refusals.h"
#include "server/scan_log.h"
#include "sys/firewall.h"
#include "sys/sys.h"
#include "update/update.h"

namespace quillora::server {

// Body limits of the phone API.
inline constexpr size_t kSignedBodyLimit = 65536;
inline constexpr size_t kPairBodyLimit = 8192;
inline constexpr size_t kMaxPhones = 10;
inline constexpr size_t kSeenLimit = 256;
inline constexpr size_t kMaxScanIDBytes = 64;

// The answer to a scan.
struct ScanResult {
  bool ok = false;
  std::string reason;   // "paused", "empty" or "blocked"; empty when typed
  std::string message;  // a sentence for the phone's user
  std::string typed;    // the preview of what was typed
};
Json ToJson(const ScanResult& r);

// The body of a scan request.
struct ScanBody {
  std::string id;
  std::string code;
  std::string format;
  std::vector<format::Step> steps;
};
// Reads a scan body: names match without regard to case, unknown members
// are ignored, invalid text inside strings reads as U+FFFD. Errors: not
// JSON, a member of the wrong type, or an id over 64 bytes.
Result<ScanBody> ParseScanBody(std::string_view body);

// The body of a pairing request.
struct PairBody {
  std::string phone, name, key, code;
};
// Reads a pairing body the way ParseScanBody reads a scan. Errors: not
// JSON, neither an object nor null, or a member of the wrong type.
Result<PairBody> ParsePairBody(std::string_view body);

// The settings a page request changes; an empty member is left untouched.
struct SettingsChange {
  std::optional<bool> start_with_windows;
  std::optional<int64_t> key_delay_ms;
  std::optional<bool> paused;
  std::optional<bool> usage_counts;
  std::optional<std::string> pc_name;
  std::optional<sys::TypingMethod> typing_method;
};
// Reads a settings body; an absent or null member stays empty. Errors: not
// JSON, neither an object nor null, a member of the wrong type, or a
// "typingMethod" that names no typing method.
Result<SettingsChange> ParseSettingsBody(std::string_view body);

// The day key of `t`: its local date, year-month-day.
std::string DayKey(const Time& t);

// A published newer version, as the update check found it.
using update::Manifest;

// The pair link: the maker's pairing page, "/pc/pair/#", then c, f, h and n
// in form encoding.
std::string PairLink(const std::string& host_port, const std::string& code, const std::string& fingerprint,
                     const std::string& pc_name);
// A phone's or the PC's display name: controls dropped, trimmed, at most 40
// characters, "Phone" when nothing remains.
std::string CleanName(std::string_view name);
// The PC name shown to phones: `settings.pc_name`, or "PC" when empty.
std::string PCNameOf(const config::Settings& settings);

// Body limit of the settings page's API.
inline constexpr size_t kLocalBodyLimit = 8192;
// How many of the newest scan-log entries the state document carries.
inline constexpr size_t kStateLogEntries = 200;

// What the server is given. Operation fields may be left empty, which means
// "not available"; every caller says what it does then.
struct Deps {
  config::Store* Cfg = nullptr;            // not owned; outlives the server
  pair::PrivateKey PCKey;                  // the PC's pairing key
  std::shared_ptr<sys::Typer> Typer;       // types scans; empty: cannot type
  std::string Version;                     // build version text
  std::string Channel;                     // "web" or "store"
  std::string LocalKey;                    // 48 hex characters, required by the page API
  std::function<Time()> Now;               // empty: the system clock
  std::function<bool(const std::string& ip)> IsPublic;
  std::function<std::string(const std::string& ip)> NetName;
  std::function<Status(const std::string& ip)> MakePrivate;
  // The firewall for phones reaching `port`; empty: "unknown".
  std::function<sys::FirewallReading(int port)> Firewall;
  // Lets phones through the firewall to `port`; empty: not available.
  std::function<Status(int port)> FixFirewall;
  std::function<std::vector<std::string>()> LocalIPs;  // empty: find the primary address
  std::function<void(const pair::Request&)> Prompt;   // runs on a task of `Tasks`
  std::function<void(const std::string& event)> Ping;  // runs on a task of `Tasks`
  std::function<std::string()> Foreground;
  std::function<Status(bool on)> SetAutoRun;
  std::function<Status(const std::string& url)> OpenURL;
  std::function<void(const std::string& line)> Logf;  // one line of the text log
  // What the scan log is written through; not owned, outlives the server.
  // Empty: the system's files.
  sys::Files* LogFiles = nullptr;
  // Where prompts and usage counts run; not owned, outlives the server.
  // Empty: they are not started.
  TaskGroup* Tasks = nullptr;
};

class Server {
 public:
  explicit Server(Deps deps)
      : d_(std::move(deps)), scan_log_(d_.LogFiles != nullptr ? *d_.LogFiles : sys::SystemFiles()) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Deps& deps() const { return d_; }
  pair::Book& Book() { return book_; }

  // The phone API: every route behind the local-network filter. The
  // hello and the pairing poll are quick: they only read memory. Signed
  // requests hold no thread while their time is saved.
  http::Service LAN();
  // The settings page and its API, for the loopback listener on `port`.
  // Every request must name 127.0.0.1:<port> or localhost:<port> as its
  // Host (else 403 "bad host"); every route under /local/ also needs the
  // local key (header X-QL-Local, else query "k"; else 401) and, when an
  // Origin is sent, a loopback http origin (else 403 "bad origin").
  http::Handler Local(int port);

  // Publishes a newer version for the page and the tray; none withdraws it.
  void SetUpdate(std::optional<Manifest> manifest);
  // The published newer version, if any.
  std::optional<Manifest> Update();

  // Sets the scan-log file and loads it; "" keeps the log in memory only.
  void SetLogPath(const std::string& path);
  // A copy of all scan-log entries, oldest first.
  std::vector<LogEntry> ScanLogEntries();
  // Empties the scan log and saves it.
  void ClearLog();

  // Approves or denies a pending pairing request; an approved phone is
  // stored. Errors: the book's ("no such request", "request is <status>")
  // and addPhone's.
  Status Decide(const std::string& id, bool allow);
  // Forgets a paired phone; an unknown id changes nothing.
  void RemovePhone(const std::string& phone_id);

  // The current instant: d_.Now() when set, else the system clock.
  Time Now() const;
  // Settings.PCName, or "PC" when it is empty.
  std::string PCName() const;
  // The PC ID: hex of the first 8 bytes of SHA-256 of the public key.
  std::string PCID() const;
  // The fingerprint carried in the pair link.
  std::string PairFingerprint() const;
  // "unknown", "public" or "private" for a local address of this PC.
  std::string Network(const std::string& ip) const;
  // The address put into the pair link.
  std::string IP() const;
  // The addresses phones should use, the pair link's first.
  std::vector<std::string> PhoneIPs() const;
  // The status document for a phone.
  Json StatusMap() const;
  // Records a refused phone-API request from `ip` at Now().
  void RecordRefusal(const std::string& ip, std::string reason, bool alarm = true);
  // The recorded refusals, newest first.
  std::vector<Refusal> Refusals() const { return refusals_.Newest(); }
  // Replaces the pending notice for the settings page.
  void SetNotice(const std::string& text);
  // The pending notice, cleared: each notice is shown once.
  std::string TakeNotice();

 private:
  using SignedHandler = std::function<http::Response(http::Request&, const config::Phone&, const std::string& body)>;

  // Where a signed route's handler runs once the request's time is saved:
  // at once on the thread that saved it (it must answer at once), or on
  // the listener's pool (it may block).
  enum class Answering { kAtOnce, kOnPool };

  // Serves `router` to the local network alone (403 "local network only"
  // to any other address) and to no web page (see CheckPhoneRequest),
  // every answer marked not to be cached.
  http::Service LanOnly(std::shared_ptr<const http::Router> router);
  // Checks a phone's signature and records its time, then runs `next`.
  http::LaterHandler SignedRoute(SignedHandler next, Answering answering);

  http::Response Hello(http::Request& r);
  http::Response PairRequest(http::Request& r);
  http::Response PairStatus(http::Request& r);
  http::Response Unpair(http::Request& r, const config::Phone& phone, const std::string& body);
  http::Response Scan(http::Request& r, const config::Phone& phone, const std::string& body);
  http::Response PhoneStatus(http::Request& r, const config::Phone& phone, const std::string& body);

  // The settings page: host check, key and origin guard, handlers.
  http::Handler HostCheck(int port, http::Handler next) const;
  http::Handler Guard(http::Handler next) const;
  http::Response LocalPage(http::Request& r);
  http::Response LocalClearLog(http::Request& r);
  http::Response LocalOnboarded(http::Request& r);
  http::Response LocalCSV(http::Request& r);
  http::Response LocalState(http::Request& r);
  http::Response LocalQR(http::Request& r);
  http::Response LocalDecide(http::Request& r);
  http::Response LocalSettings(http::Request& r);
  http::Response LocalUnpair(http::Request& r);
  http::Response LocalMakePrivate(http::Request& r);
  http::Response LocalConnection(http::Request& r);
  http::Response LocalFirewall(http::Request& r);
  http::Response LocalOpen(http::Request& r);

  // The pair link for the configuration `f` at `t`, with the address it
  // carries and the pairing code (renewed when expired).
  struct PairView {
    std::string ip;
    pair::PairingCode code;
    std::string link;
  };
  PairView PairViewOf(const config::File& f, const Time& t);

  // What a scan leaves to be written once the typing lock is released.
  struct ScanSaves {
    std::future<Status> usage;  // the usage count's save; none when not counted
    LogSnapshot log;
  };
  ScanResult TypeScan(const config::Phone& phone, const ScanBody& body, ScanSaves* saves);
  Status AddPhone(const pair::Request& request);
  // Adds `entry` to the scan log; the caller saves the snapshot.
  LogSnapshot AddLog(const LogEntry& entry);
  void WriteLog(const std::string& line) const;
  void StartPing(const std::string& event) const;

  const Deps d_;
  pair::Book book_;
  std::mutex mu_;  // guards the scan log, the answer memory, the notice and the update
  ScanLog scan_log_;
  // The answers to the latest scans with an id, by phone and id, from the
  // moment each scan arrives: one still being typed or saved is answered
  // when it is done.
  std::map<std::string, std::shared_future<ScanResult>> seen_;
  std::deque<std::string> seen_q_;
  std::string notice_;
  std::optional<Manifest> upd_;
  std::mutex type_mu_;  // one scan types at a time
  RefusalRecord refusals_;
};

}  // namespace quillora::server
