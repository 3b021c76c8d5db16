#include "app/app.h"

#include <future>

#include "base/random.h"
#include "base/strings.h"
#include "build_settings.h"
#include "pair/pair.h"
#include "ping/ping.h"
#include "server/network.h"
#include "sys/firewall.h"
#include "sys/os_name.h"
#include "sys/sys.h"

namespace quillora::app {
namespace {

constexpr char kPageAddress[] = "127.0.0.1";
constexpr char kLanAddress[] = "0.0.0.0";
// How long a stopping listener waits for its running requests. The quit
// for an update must be over in two seconds, and both listeners stop at
// once; a handler past this bound is still waited for (Shutdown).
constexpr std::chrono::milliseconds kListenerStopBound{1000};

// A process on this PC is no LAN host that could lock phones out (it
// could end the program outright), and the measurements run from there;
// on the page's port every client is one.
bool IsLoopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

// The settings page is served to one browser on this PC: the same time
// limits as the phone API, so that no stalled local client holds a handler
// or a connection for ever.
http::Limits PageLimits(const TextLog& log) {
  http::Limits l;
  l.header_timeout = std::chrono::seconds(10);
  l.read_timeout = std::chrono::seconds(30);
  l.write_timeout = std::chrono::seconds(60);
  l.stop_bound = kListenerStopBound;
  // Every open tab holds kept-alive and polling connections: the global cap,
  // which evicts idle ones, is the only one.
  l.uncapped = IsLoopback;
  l.log = [&log](const std::string& line) { log.Print(line); };
  return l;
}

// The phone API refuses callers off the local network when they connect,
// with the answer the server's own filter gives.
http::Limits LanLimits(const TextLog& log) {
  http::Limits l;
  l.header_timeout = std::chrono::seconds(10);
  l.read_timeout = std::chrono::seconds(30);
  l.write_timeout = std::chrono::seconds(60);
  l.admit = [](const std::string& ip) { return server::IsLocalNetwork(ip); };
  l.uncapped = IsLoopback;
  l.refusal = http::Response::PlainText(403, "local network only");
  l.stop_bound = kListenerStopBound;
  l.log = [&log](const std::string& line) { log.Print(line); };
  return l;
}

// The stored pairing key, made and saved first when there is none.
Result<pair::PrivateKey> LoadPairingKey(config::Store& cfg) {
  std::string encoded = cfg.Get().pc_key;
  if (encoded.empty()) {
    Result<pair::PrivateKey> made = pair::NewKey();
    if (!made.ok()) return made.status();
    encoded = pair::EncodeKey(*made);
    // A failed save leaves the key in memory until a later save succeeds.
    (void)cfg.Update([&](config::File& f) { f.pc_key = encoded; });
  }
  Result<pair::PrivateKey> key = pair::DecodeKey(encoded);
  if (!key.ok()) return Status::Wrap("pairing key: ", key.status());
  return key;
}

}  // namespace

Result<std::unique_ptr<App>> App::New(const std::string& data_dir) {
  Result<config::Store::Loaded> loaded = config::Store::Load(data_dir);
  if (!loaded.ok()) return loaded.status();

  std::unique_ptr<App> a(new App());
  a->cfg_ = std::move(loaded->store);
  a->fresh_ = loaded->fresh;
  a->data_dir_ = data_dir;
  a->log_ = TextLog::Open(sys::JoinPath(data_dir, "quillora.log"));

  Result<pair::PrivateKey> key = LoadPairingKey(*a->cfg_);
  if (!key.ok()) return key.status();

  if (a->cfg_->GetSettings().pc_name.empty()) {
    const std::string name = sys::PCName();
    (void)a->cfg_->Update([&](config::File& f) { f.settings.pc_name = name; });
  }

  App* self = a.get();
  server::Deps d;
  d.Cfg = a->cfg_.get();
  d.PCKey = *key;
  d.Version = build::kVersion;
  d.Channel = build::kChannel;
  d.LocalKey = HexLower(RandomBytes(24));
  d.Typer = sys::NewTyper();
  d.Foreground = sys::ForegroundTitle;
  d.SetAutoRun = [self](bool on) { return self->SetAutoRun(on); };
  d.OpenURL = sys::OpenBrowser;
  d.Logf = [self](const std::string& line) { self->log_.Print(line); };
  d.IsPublic = [self](const std::string& ip) { return self->IsPublic(ip); };
  d.NetName = [self](const std::string& ip) { return self->NetName(ip); };
  d.MakePrivate = [self](const std::string& ip) { return self->MakePrivate(ip); };
  d.Firewall = sys::ReadFirewall;
  d.FixFirewall = sys::FixFirewall;
  d.Ping = [self](const std::string& event) { self->Ping(event); };
  d.Prompt = [self](const pair::Request& r) { self->Prompt(r); };
  d.Tasks = &a->tasks_;
  auto srv = std::make_unique<server::Server>(std::move(d));
  a->srv_ = std::move(srv);
  a->open_url = [dir = data_dir](const std::string& url) { return sys::OpenPrivateLink(url, dir); };
  a->new_tray = [self] { return sys::NewTray([self](const std::string& line) { self->log_.Print(line); }); };
  a->boxes_ = std::make_unique<PairingBoxes>(
      [self](const std::string& id) {
        const std::optional<pair::Request> r = self->srv_->Book().Get(id, self->srv_->Now());
        return r && r->status == pair::RequestStatus::kPending;
      },
      std::chrono::seconds(1));
  a->srv_->Book().SetOnChange([self] { self->boxes_->Recheck(); });
  a->srv_->SetLogPath(sys::JoinPath(data_dir, "scanlog.json"));
  a->update_env_ = update::SystemEnv();
  if (ChecksForUpdates()) a->install_update = [self] { return self->InstallUpdate(); };
  return a;
}

Status App::Start() {
  const config::File f = cfg_->Get();
  if (AutoRunManaged()) {
    (void)SetAutoRun(f.settings.start_with_windows);  // also refreshes the stored program path
  }

  Result<std::unique_ptr<http::Listener>> page =
      http::Listen(kPageAddress, build::kPagePort, PageLimits(log_), in_flight_->Counted(srv_->Local(build::kPagePort)));
  if (!page.ok()) {
    return Status::Error(Sprintf("Quillora can't open its settings page (port %d is in use): ", build::kPagePort) +
                         page.status().message());
  }
  page_listener_ = std::move(page).value();

  const int64_t port = f.settings.port;
  Result<std::unique_ptr<http::Listener>> lan =
      port > 0 && port <= 65535
          ? http::Listen(kLanAddress, static_cast<uint16_t>(port), LanLimits(log_), in_flight_->Counted(srv_->LAN()))
          : Result<std::unique_ptr<http::Listener>>(Status::Error(Sprintf("invalid port %lld", static_cast<long long>(port))));
  if (lan.ok()) {
    lan_listener_ = std::move(lan).value();
  } else {
    lan_err_ = lan.status();
    log_.Print(Sprintf("LAN listener on %lld: %s", static_cast<long long>(port), lan_err_.message().c_str()));
  }

  log_.Print(Sprintf("Quillora for PC %s (%s) on :%lld, page 127.0.0.1:%d", build::kVersion, build::kChannel,
                     static_cast<long long>(port), build::kPagePort));
  tasks_.Spawn([this] { NetLoop(); });
  if (fresh_) tasks_.Spawn([this] { Ping("install"); });
  if (ChecksForUpdates()) tasks_.Spawn([this] { UpdateLoop(); });
  return Status::OK();
}

std::string App::URL(const std::string& tab) const {
  std::string url = Sprintf("http://127.0.0.1:%d/#k=", build::kPagePort) + srv_->deps().LocalKey;
  if (!tab.empty()) url += "&tab=" + tab;
  return url;
}

void App::OpenPage(const std::string& tab) {
  if (!open_url) return;
  // Refused only while stopping, when no page is wanted any more.
  (void)tasks_.Spawn([this, url = URL(tab)] {
    const Status s = open_url(url);
    if (!s.ok()) log_.Print("open browser: " + s.message());
  });
}

Status App::SetAutoRun(bool on) {
  if (!AutoRunManaged()) return Status::OK();
  Result<std::string> exe = sys::ExecutablePath();
  if (!exe.ok()) return exe.status();
  return sys::SetAutoStart(on, *exe);
}

bool App::IsStoreChannel() { return std::string(build::kChannel) == "store"; }

bool App::AutoRunManaged() { return !IsStoreChannel() && !sys::Packaged(); }

void App::NetLoop() {
  net_.Loop([this](std::chrono::milliseconds wait) { return WaitForStop(wait); });
}
void App::RefreshNet() { net_.Refresh(); }
bool App::IsPublic(const std::string& ip) { return net_.IsPublic(ip); }
std::string App::NetName(const std::string& ip) { return net_.Name(ip); }
Status App::MakePrivate(const std::string& ip) { return net_.MakePrivate(ip); }

void App::Ping(const std::string& event) {
  ping::Count(*cfg_, {build::kPingURL, build::kVersion, build::kChannel, sys::OSName()}, event);
}

void App::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

bool App::WaitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return stop_cv_.wait_for(lock, timeout, [this] { return stopped_; });
}

bool App::Shutdown(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // What is left of `limit`; max stays max.
  const auto left = [&] {
    if (limit == std::chrono::milliseconds::max()) return limit;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::max(limit - spent, std::chrono::milliseconds(0));
  };
  Stop();
  ClosePairingBoxes();  // an unanswered box would hold its task
  // Listeners first: no new request can start a task after this.
  // Both wind down at once, so a stuck handler on each costs one wait, not two.
  std::future<void> page = std::async(std::launch::async, [this] {
    if (page_listener_) (void)page_listener_->Stop();
  });
  if (lan_listener_) (void)lan_listener_->Stop();
  page.get();
  // A handler past the listeners' bound runs on; so do tasks.
  const bool handlers = in_flight_->WaitIdle(left());
  const bool tasks = tasks_.Close(left());
  // Written before the caller may end the process: the changes made so
  // far, and the answers that wait for their save.
  (void)cfg_->Update([](config::File&) {});
  return handlers && tasks;
}

App::~App() { Shutdown(std::chrono::milliseconds::max()); }

}  // namespace quillora::app
