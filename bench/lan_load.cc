// Load generator for the signed phone API. Pairs up to ten phones through
// the real pairing (POST /api/pair with the current pairing code), then
// keeps N keep-alive connections busy with signed POST /api/status for a
// fixed time or request count, and reports requests per second and latency
// percentiles.
//
// Two ways to get a pairing code:
//   --page-key K   the running program on 127.0.0.1: the code is read from
//                  the pair link of GET :8791/local/state (K is the local
//                  key after "#k=" in instance.json's URL);
//   (default)      an in-process Server on an ephemeral loopback port with
//                  a configuration in a temporary folder; the code comes
//                  from its pairing book.
//
// Every request goes to 127.0.0.1. Pairing allows five attempts per address
// and minute, so phones six to ten pair from 127.0.0.2 (also loopback).
//
// Request times: one counter for the whole run gives each request a time
// that is the wall clock or one past the previous time, whichever is
// larger, so times are unique and increase in the order requests are
// prepared. A phone refuses a time not above the last it accepted; with
// more connections than phones, --share picks what the connections that
// share a phone do:
//   serial  one request per phone at a time, as a phone app sends them
//           (at most ten requests in flight);
//   race    no coordination: requests of one phone can overtake each other
//           on the way in, and the refused ones (401) are counted apart.
//
// Linux only (POSIX sockets), like the other benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "base/random.h"
#include "base/status.h"
#include "config/config.h"
#include "http/http.h"
#include "pair/pair.h"
#include "tools/phone/phone.h"
#include "server/server.h"
#include "sys/sys.h"

namespace quillora::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 256;
constexpr int kMaxSeconds = 120;
constexpr int64_t kMaxRequests = 2'000'000;
constexpr size_t kMaxAnswerBytes = 1 << 20;
// Past this lead over the wall clock the PC would refuse the times as skew.
constexpr int64_t kMaxLeadMs = 5 * 60 * 1000;

struct Options {
  size_t connections = 1;
  int seconds = 10;
  int64_t requests = kMaxRequests;  // the run ends at whichever bound comes first
  size_t phones = 10;
  bool race = false;
  std::string page_key;  // empty: in-process server
  uint16_t lan_port = 8790;
  uint16_t page_port = 8791;
  std::string data;  // in-process configuration folder; empty: a temporary one
  bool scan = false;  // signed POST /api/scan instead of /api/status (in-process only)
};

// ---- A blocking keep-alive HTTP/1.1 client ------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
};

class Connection {
 public:
  Connection(uint16_t port, std::string source = "") : port_(port), source_(std::move(source)) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request and reads its answer; reconnects once when a kept
  // connection turns out closed.
  Result<Answer> RoundTrip(const std::string& request) {
    for (int attempt = 0; attempt < 2; attempt++) {
      const bool fresh = fd_ < 0;
      if (fresh) {
        if (Status s = Open(); !s.ok()) return s;
      }
      if (!SendAll(request)) {
        Close();
        if (fresh) return Status::Error("send failed");
        continue;
      }
      Result<Answer> a = ReadAnswer();
      if (!a.ok()) {
        Close();
        if (fresh) return a.status();
        continue;
      }
      return a;
    }
    return Status::Error("connection closed twice");
  }

 private:
  Status Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Status::Error("socket failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source_.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_.c_str(), &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        Close();
        return Status::Error("bind " + source_ + " failed");
      }
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port_);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      Close();
      return Status::Error("connect 127.0.0.1:" + std::to_string(port_) + " failed");
    }
    buffer_.clear();
    return Status::OK();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool SendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool Fill() {
    if (buffer_.size() > kMaxAnswerBytes) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // The answers of this program carry Content-Length; chunked answers are
  // not expected and are refused.
  Result<Answer> ReadAnswer() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Status::Error("no answer header");
    }
    const std::string head = buffer_.substr(0, end + 2);
    Answer a;
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return Status::Error("bad status line");
    a.status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    bool close = false;
    for (size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      const size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
      if (line.rfind("content-length:", 0) == 0) length = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (line.rfind("transfer-encoding:", 0) == 0) return Status::Error("chunked answer");
      if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos) close = true;
    }
    if (length > kMaxAnswerBytes) return Status::Error("answer too large");
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) return Status::Error("short answer body");
    }
    a.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    if (close) Close();
    return a;
  }

  uint16_t port_;
  std::string source_;
  int fd_ = -1;
  std::string buffer_;
};

std::string RequestText(const std::string& method, const std::string& path, const std::string& host,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// ---- Pairing ---------------------------------------------------------------------

struct Phone {
  pair::PrivateKey key;
  std::string id;
  std::string shared;  // the per-phone key once paired
  std::mutex mu;       // held across one request in --share serial
};

struct PC {
  std::string key;  // public key text from /api/hello
  std::string id;
};

Result<Json> JsonAnswer(const Result<Answer>& a, int want) {
  if (!a.ok()) return a.status();
  if (a->status != want) return Status::Error("status " + std::to_string(a->status) + ": " + a->body);
  return ParseJson(a->body);
}

Result<PC> Hello(uint16_t lan_port) {
  Connection c(lan_port);
  Result<Json> j = JsonAnswer(c.RoundTrip(RequestText("GET", "/api/hello", "127.0.0.1", {}, "")), 200);
  if (!j.ok()) return Status::Wrap("hello: ", j.status());
  PC pc;
  if (!ReadMember(*j, "key", &pc.key).ok() || !ReadMember(*j, "pc", &pc.id).ok()) {
    return Status::Error("hello: no key or pc");
  }
  return pc;
}

using CodeSource = std::function<Result<std::string>()>;

// The running program's current code, from the pair link of its page state.
CodeSource PageCode(uint16_t page_port, std::string local_key) {
  return [page_port, local_key]() -> Result<std::string> {
    Connection c(page_port);
    const std::string host = "127.0.0.1:" + std::to_string(page_port);
    Result<Json> j =
        JsonAnswer(c.RoundTrip(RequestText("GET", "/local/state", host, {{"X-QL-Local", local_key}}, "")), 200);
    if (!j.ok()) return Status::Wrap("page state: ", j.status());
    std::string link;
    if (!ReadMember(*j, "pairLink", &link).ok() || link.empty()) return Status::Error("page state: no pairLink");
    Result<phone::PairLink> parsed = phone::ParsePairLink(link);
    if (!parsed.ok()) return parsed.status();
    return parsed->code;
  };
}

Status PairPhone(Phone& p, size_t index, const PC& pc, uint16_t lan_port, const CodeSource& code) {
  Result<pair::PrivateKey> key = pair::NewKey();
  if (!key.ok()) return key.status();
  p.key = *key;
  p.id = RandomHex(16);
  Result<std::string> c = code();
  if (!c.ok()) return c.status();
  Json body = Json::object();
  body["phone"] = p.id;
  body["name"] = "Bench " + std::to_string(index + 1);
  body["key"] = pair::PublicB64(p.key);
  body["code"] = *c;
  Connection conn(lan_port, index < 5 ? "127.0.0.1" : "127.0.0.2");
  const std::string request = RequestText("POST", "/api/pair", "127.0.0.1", {}, JsonCompact(body));
  Result<Json> j = JsonAnswer(conn.RoundTrip(request), 200);
  if (!j.ok()) return Status::Wrap("pair: ", j.status());
  Result<std::string> shared = pair::Derive(p.key, pc.key, p.id, pc.id);
  if (!shared.ok()) return shared.status();
  p.shared = *shared;
  return Status::OK();
}

// ---- Load ------------------------------------------------------------------------

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TimeSource {
 public:
  int64_t Next() {
    int64_t last = last_.load();
    int64_t next;
    do {
      next = std::max(WallMs(), last + 1);
    } while (!last_.compare_exchange_weak(last, next));
    return next;
  }
  int64_t LeadMs() const { return last_.load() - WallMs(); }

 private:
  std::atomic<int64_t> last_{0};
};

// The in-process server's typer: notes when each code's first key came.
class KeyClock final : public sys::Typer {
 public:
  Status Type(const std::vector<sys::Key>& keys, int64_t /*key_delay_ms*/, sys::TypingMethod) override {
    const Clock::time_point now = Clock::now();
    std::string code;
    for (const sys::Key& k : keys) {
      if (k.kind == sys::Key::Kind::kChar && k.ch < 0x80) code.push_back(static_cast<char>(k.ch));
    }
    std::lock_guard<std::mutex> lock(mu_);
    first_key_[code] = now;
    return Status::OK();
  }
  // When `code`'s first key came; none when it has not been typed.
  std::optional<Clock::time_point> Take(const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = first_key_.find(code);
    if (it == first_key_.end()) return std::nullopt;
    const Clock::time_point t = it->second;
    first_key_.erase(it);
    return t;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> first_key_;
};

struct Tally {
  std::vector<int64_t> ok_ns;  // latencies of 200 answers
  std::vector<int64_t> first_key_ns;  // --scan: from sending to the first key
  std::vector<int64_t> refused_ns;  // 401 answers
  int64_t other = 0;           // other statuses and failed round trips
  std::map<int, int64_t> other_status;  // of those, the answers by status (0: no answer)
};

struct Run {
  const Options* opt;
  std::vector<std::unique_ptr<Phone>>* phones;
  TimeSource times;
  std::atomic<int64_t> budget{0};
  Clock::time_point deadline;
  std::atomic<bool> lead_exceeded{false};
  KeyClock* keys = nullptr;  // --scan
};

void Worker(Run& run, size_t index, Tally& tally) {
  Phone& p = *(*run.phones)[index % run.phones->size()];
  Connection conn(run.opt->lan_port);
  const std::string path = run.keys ? "/api/scan" : "/api/status";
  while (Clock::now() < run.deadline && run.budget.fetch_sub(1) > 0) {
    std::unique_lock<std::mutex> lock(p.mu, std::defer_lock);
    if (!run.opt->race) lock.lock();
    const int64_t t = run.times.Next();
    if (run.times.LeadMs() > kMaxLeadMs) {
      run.lead_exceeded = true;
      break;
    }
    // A scan carries its time as its code, so that its first key can be found.
    const std::string body =
        run.keys ? JsonCompact(Json{{"id", std::to_string(t)}, {"code", std::to_string(t)}, {"format", "QR_CODE"}})
                 : "";
    const std::string request = RequestText("POST", path, "127.0.0.1",
                                            {{"X-QL-Phone", p.id},
                                             {"X-QL-Time", std::to_string(t)},
                                             {"X-QL-Sig", pair::Sign(p.shared, "POST", path, t, body)}},
                                            body);
    const Clock::time_point start = Clock::now();
    Result<Answer> a = conn.RoundTrip(request);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (a.ok() && a->status == 200) {
      tally.ok_ns.push_back(ns);
      if (run.keys) {
        if (const auto key = run.keys->Take(std::to_string(t))) {
          tally.first_key_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(*key - start).count());
        }
      }
    } else if (a.ok() && a->status == 401) {
      tally.refused_ns.push_back(ns);
    } else {
      tally.other++;
      tally.other_status[a.ok() ? a->status : 0]++;
      if (!a.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // do not spin on a dead server
    }
  }
}

double Percentile(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[i]) / 1e6;
}

int LoadAndReport(const Options& opt, std::vector<std::unique_ptr<Phone>>& phones, KeyClock* keys) {
  Run run;
  run.opt = &opt;
  run.keys = keys;
  run.phones = &phones;
  run.budget = opt.requests;
  std::vector<Tally> tallies(opt.connections);
  const Clock::time_point start = Clock::now();
  run.deadline = start + std::chrono::seconds(opt.seconds);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < opt.connections; i++) workers.emplace_back(Worker, std::ref(run), i, std::ref(tallies[i]));
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<int64_t> ok, refused, first_key;
  int64_t other = 0;
  std::map<int, int64_t> other_status;
  for (const Tally& t : tallies) {
    for (const auto& [status, n] : t.other_status) other_status[status] += n;
    ok.insert(ok.end(), t.ok_ns.begin(), t.ok_ns.end());
    first_key.insert(first_key.end(), t.first_key_ns.begin(), t.first_key_ns.end());
    refused.insert(refused.end(), t.refused_ns.begin(), t.refused_ns.end());
    other += t.other;
  }
  std::sort(ok.begin(), ok.end());
  std::sort(refused.begin(), refused.end());
  std::sort(first_key.begin(), first_key.end());
  std::printf(
      "connections=%zu phones=%zu share=%s seconds=%.2f ok=%zu rps=%.0f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f "
      "max_ms=%.3f refused_401=%zu refused_p50_ms=%.3f other=%lld\n",
      opt.connections, phones.size(), opt.race ? "race" : "serial", elapsed, ok.size(),
      static_cast<double>(ok.size()) / elapsed, Percentile(ok, 0.50), Percentile(ok, 0.90), Percentile(ok, 0.99),
      ok.empty() ? 0.0 : static_cast<double>(ok.back()) / 1e6, refused.size(), Percentile(refused, 0.50),
      static_cast<long long>(other));
  for (const auto& [status, n] : other_status) {
    std::printf("other status=%d count=%lld\n", status, static_cast<long long>(n));
  }
  if (run.keys) {
    std::printf("scans typed=%zu first_key_p50_ms=%.3f first_key_p90_ms=%.3f first_key_p99_ms=%.3f\n",
                first_key.size(), Percentile(first_key, 0.50), Percentile(first_key, 0.90),
                Percentile(first_key, 0.99));
  }
  if (run.lead_exceeded) {
    std::fprintf(stderr, "stopped early: request times ran more than %lld ms ahead of the clock\n",
                 static_cast<long long>(kMaxLeadMs));
    return 1;
  }
  return ok.empty() || other > 0 ? 1 : 0;
}

// ---- Command line ------------------------------------------------------------------

const char kUsage[] =
    "usage: lan_load [--connections N] [--seconds S] [--requests R] [--phones P] [--share serial|race]\n"
    "                [--page-key K [--lan-port 8790] [--page-port 8791]] [--data DIR] [--scan 1]\n";

bool ParseOptions(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    const long long n = std::atoll(v.c_str());
    if (a == "--connections") {
      opt->connections = static_cast<size_t>(std::clamp<long long>(n, 1, kMaxConnections));
    } else if (a == "--seconds") {
      opt->seconds = static_cast<int>(std::clamp<long long>(n, 1, kMaxSeconds));
    } else if (a == "--requests") {
      opt->requests = std::clamp<long long>(n, 1, kMaxRequests);
    } else if (a == "--phones") {
      opt->phones = static_cast<size_t>(std::clamp<long long>(n, 1, server::kMaxPhones));
    } else if (a == "--share") {
      if (v != "serial" && v != "race") return false;
      opt->race = v == "race";
    } else if (a == "--page-key") {
      opt->page_key = v;
    } else if (a == "--lan-port") {
      opt->lan_port = static_cast<uint16_t>(std::clamp<long long>(n, 1, 65535));
    } else if (a == "--page-port") {
      opt->page_port = static_cast<uint16_t>(std::clamp<long long>(n, 1, 65535));
    } else if (a == "--data") {
      opt->data = v;
    } else if (a == "--scan") {
      opt->scan = n != 0;
    } else {
      return false;
    }
  }
  return true;
}

// The in-process server: the real Server and listener on an ephemeral
// loopback port, its configuration saved in a folder of its own.
struct InProcess {
  KeyClock* keys = nullptr;  // owned by srv
  std::unique_ptr<config::Store> store;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<http::Listener> listener;
};

Result<std::unique_ptr<InProcess>> StartInProcess(const std::string& dir) {
  auto ip = std::make_unique<InProcess>();
  Result<config::Store::Loaded> loaded = config::Store::Load(dir);
  if (!loaded.ok()) return loaded.status();
  ip->store = std::move(loaded->store);
  Result<pair::PrivateKey> key = pair::NewKey();
  if (!key.ok()) return key.status();
  server::Deps d;
  d.Cfg = ip->store.get();
  d.PCKey = *key;
  d.Version = "bench";
  d.Channel = "web";
  auto keys = std::make_unique<KeyClock>();
  ip->keys = keys.get();
  d.Typer = std::move(keys);
  ip->srv = std::make_unique<server::Server>(std::move(d));
  // As in the program, connections from this PC are not capped per address:
  // all ten phones connect from 127.0.0.1.
  http::Limits limits;
  limits.uncapped = [](const std::string& ip) { return ip.rfind("127.", 0) == 0; };
  Result<std::unique_ptr<http::Listener>> l = http::Listen("127.0.0.1", 0, limits, ip->srv->LAN());
  if (!l.ok()) return l.status();
  ip->listener = std::move(l).value();
  return ip;
}

int Main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  EnsureCrypto();
  opt.phones = std::min(opt.phones, opt.connections);

  std::unique_ptr<InProcess> in_process;
  std::filesystem::path temp_dir;
  CodeSource code;
  if (opt.page_key.empty()) {
    std::string dir = opt.data;
    if (dir.empty()) {
      temp_dir = std::filesystem::temp_directory_path() / ("quillora-lan-load-" + RandomHex(8));
      std::filesystem::create_directories(temp_dir);
      dir = temp_dir.string();
    }
    Result<std::unique_ptr<InProcess>> started = StartInProcess(dir);
    if (!started.ok()) {
      std::fprintf(stderr, "in-process server: %s\n", started.status().message().c_str());
      return 1;
    }
    in_process = std::move(started).value();
    opt.lan_port = in_process->listener->Port();
    server::Server* srv = in_process->srv.get();
    code = [srv]() -> Result<std::string> { return srv->Book().Code(srv->Now()).code; };
  } else {
    code = PageCode(opt.page_port, opt.page_key);
  }

  int rc = 1;
  Result<PC> pc = Hello(opt.lan_port);
  std::vector<std::unique_ptr<Phone>> phones;
  Status paired = pc.status();
  for (size_t i = 0; paired.ok() && i < opt.phones; i++) {
    phones.push_back(std::make_unique<Phone>());
    paired = PairPhone(*phones.back(), i, *pc, opt.lan_port, code);
  }
  if (paired.ok()) {
    rc = LoadAndReport(opt, phones, opt.scan && in_process ? in_process->keys : nullptr);
  } else {
    std::fprintf(stderr, "%s\n", paired.message().c_str());
  }
  if (in_process) in_process->listener->Stop();
  in_process.reset();
  if (!temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
  }
  return rc;
}

}  // namespace
}  // namespace quillora::bench

int main(int argc, char** argv) { return quillora::bench::Main(argc, argv); }
