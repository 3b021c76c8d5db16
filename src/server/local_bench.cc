// The settings page's two heaviest answers, called through the page handler
// without sockets: the state document (200 log entries, 10 phones; target
// under 1 ms) and the pairing QR image (target under 5 ms).
#include <benchmark/benchmark.h>

#include "base/random.h"
#include "base/testing.h"
#include "server/server.h"

namespace quillora::server {
namespace {

// Nothing listens on this port. It only has to be the same number in Local() and in the Host
// header that Get() sends, because the host check compares the two as text.
constexpr int kPort = 8791;

// Members are destroyed in reverse order, so the handler and the server that it calls into go
// before the store and the folder they use.
class PageFixture {
 public:
  PageFixture() {
    store_ = std::move(config::Store::Load(dir_.path()).value().store);
    Deps d;
    d.Cfg = store_.get();
    d.PCKey = *pair::NewKey();
    d.Version = "1.0.0";
    d.Channel = "web";
    d.LocalKey = RandomHex(24);
    const Time now = Time::FromUnixMillis(1700000000000);
    d.Now = [now] { return now; };
    d.LocalIPs = [] { return std::vector<std::string>{"192.168.1.20"}; };
    d.IsPublic = [](const std::string&) { return false; };
    d.NetName = [](const std::string&) { return std::string("Office Wi-Fi"); };
    srv_ = std::make_unique<Server>(std::move(d));
    (void)store_->Update([&](config::File& f) {
      f.settings.pc_name = "Front desk";
      for (int i = 0; i < 10; i++) {
        config::Phone p;
        p.id = RandomHex(16);
        p.name = "Phone " + std::to_string(i);
        p.key = RandomHex(32);
        p.paired_at = now;
        p.last_seen = now;
        p.scans = 1000 + i;
        f.phones.push_back(p);
      }
    });
    std::vector<LogEntry> log;
    // Entry i lies 1000 - i seconds before the fixed time, so entry 0 is the oldest and entry 999
    // is one second old. The state document carries only the newest part of them.
    for (int i = 0; i < 1000; i++) {
      LogEntry e;
      e.at = now.AddSeconds(-1000 + i);
      e.code = "4006381333931-" + std::to_string(i);
      e.typed = e.code + " ⏎";
      e.format = "EAN_13";
      e.phone = "Phone 3";
      e.window = "Untitled - Notepad";
      e.status = "typed";
      log.push_back(e);
    }
    // The file has to exist before SetLogPath, which is what brings the entries into the server.
    testing::WriteAll(dir_.file("scanlog.json"), EncodeLog(log));
    srv_->SetLogPath(dir_.file("scanlog.json"));
    handler_ = srv_->Local(kPort);
  }

  http::Response Get(const std::string& target) {
    http::Headers h;
    h.Set("Host", "127.0.0.1:" + std::to_string(kPort));
    // The key moved into the server with the other dependencies, so it is read back from there.
    h.Set("X-QL-Local", srv_->deps().LocalKey);
    http::Request r = *http::Request::Make("GET", target, h);
    return handler_(r);
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

void BM_StateDocument(benchmark::State& state) {
  // Built once, outside the timed loop.
  PageFixture page;
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response r = page.Get("/local/state");
    // A refused request would be answered quickly and look like a good time, so any other status
    // marks the run as failed.
    if (r.status != 200) state.SkipWithError("state failed");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateDocument)->Unit(benchmark::kMicrosecond);

void BM_PairingQR(benchmark::State& state) {
  PageFixture page;
  for (auto _ : state) {
    http::Response r = page.Get("/local/qr.png");
    if (r.status != 200) state.SkipWithError("qr failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PairingQR)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillora::server
