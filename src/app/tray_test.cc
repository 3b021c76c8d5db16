// The tray's menu, refresh and event loop against a recording tray, on a
// real App with its configuration in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/json_text.h"
#include "base/testing.h"
#include "icons/icons.h"
#include "sys/sys.h"
#include "sys/tray_model.h"

namespace quillora::app {
namespace {

using quillora::testing::ReadAll;
using quillora::testing::TempDir;

// Keeps what the App shows and lets the test click; Run waits for Quit.
class RecordingTray : public sys::ModelTray {
 public:
  using ModelTray::Click;
  using ModelTray::Entries;
  using ModelTray::Icon;
  using ModelTray::LeftClick;
  using ModelTray::Tooltip;

  void Run(std::function<void()> ready, std::function<void()> exit) override {
    StartReady(std::move(ready));
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return quit_; });
    }
    FinishRun(exit);
  }

  // The entry titled `title`; -1 when there is none.
  Item Find(const std::string& title) {
    const std::vector<sys::TrayEntry> e = Entries();
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i].title == title) return static_cast<Item>(i);
    }
    return -1;
  }

 protected:
  void Changed(Change what) override {
    if (what != Change::kQuit) return;
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// Polls `f` until it holds or 10 seconds pass.
template <typename F>
bool Eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(TrayStatus, FirstRuleThatApplies) {
  config::Phone phone;
  phone.id = std::string(32, 'a');
  const struct {
    bool lan_failed, paused, has_phone;
    const char* text;
  } cases[] = {
      {true, true, true, "Quillora: phones can't connect (port in use)"},
      {true, false, false, "Quillora: phones can't connect (port in use)"},
      {false, true, false, "Quillora: typing paused"},
      {false, true, true, "Quillora: typing paused"},
      {false, false, false, "Quillora: pair your phone"},
      {false, false, true, "Quillora: ready"},
  };
  for (const auto& c : cases) {
    config::File f;
    f.settings.paused = c.paused;
    if (c.has_phone) f.phones.push_back(phone);
    EXPECT_EQ(StatusFor(f, c.lan_failed), c.text) << c.lan_failed << c.paused << c.has_phone;
  }
}

class TrayLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-with-the-system entry of this test only (Linux). Windows
    // keeps it in the user's registry: an entry there before the test is an
    // installed copy's, which no test may change or remove.
    sys::SetEnv("XDG_CONFIG_HOME", dir_.file("xdg"));
    entry_before_ = sys::AutoStartEnabled();
    auto made = App::New(dir_.file("data"));
    ASSERT_TRUE(made.ok()) << made.status().message();
    app_ = std::move(made).value();
    app_->tray_refresh = Refresh();
    app_->open_url = [](const std::string&) { return Status::Error("no browser in this test"); };
    app_->new_tray = [this] {
      auto t = std::make_unique<RecordingTray>();
      tray_ = t.get();
      return t;
    };
    runner_ = std::thread([this] { app_->RunTray(); });
    ASSERT_TRUE(Eventually([this] { return tray() != nullptr && tray()->Find("Quit Quillora") >= 0; }));
  }

  void TearDown() override {
    // After RunTray returned the tray is gone with it.
    if (runner_.joinable()) {
      tray()->Quit();
      runner_.join();
    }
    if (!entry_before_) (void)sys::SetAutoStart(false, "unused");
  }

  // Set by RunTray's thread while SetUp polls for it.
  RecordingTray* tray() { return tray_.load(); }
  bool StoredPaused() {
    Result<Json> j = ParseJson(ReadAll(dir_.file("data/config.json")));
    return j.ok() && (*j)["settings"]["paused"] == true;
  }
  virtual std::chrono::milliseconds Refresh() { return std::chrono::milliseconds(20); }
  sys::TrayEntry EntryOf(const std::string& title) { return tray()->Entries().at(tray()->Find(title)); }
  bool ShowsPausedIcon() { return tray()->Icon().ico.data() == icons::PausedIco().data(); }

  TempDir dir_;
  bool entry_before_ = false;
  std::unique_ptr<App> app_;
  std::atomic<RecordingTray*> tray_{nullptr};
  std::thread runner_;
};

TEST_F(TrayLoop, MenuAsBuilt) {
  const std::vector<sys::TrayEntry> e = tray()->Entries();
  const std::vector<std::string> titles = {"Open Quillora", "Pair a phone\u2026",  "",
                                           "Pause typing",  sys::AutoStartItemTitle(), "Install update",
                                           "",              "Quit Quillora"};
  ASSERT_EQ(e.size(), titles.size());
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].title, titles[i]) << i;
  EXPECT_EQ(e[2].kind, sys::TrayEntry::Kind::kSeparator);
  EXPECT_EQ(e[3].kind, sys::TrayEntry::Kind::kCheck);
  EXPECT_FALSE(e[3].checked);
  EXPECT_EQ(e[4].kind, sys::TrayEntry::Kind::kCheck);
  EXPECT_TRUE(e[5].hidden);
  EXPECT_EQ(e[7].tooltip, "Phones can't type on this PC until Quillora runs again");
  EXPECT_EQ(tray()->Icon().ico.data(), icons::NormalIco().data());
  EXPECT_EQ(tray()->Icon().pixmaps.size(), icons::NormalPixmaps().size());
  EXPECT_EQ(tray()->Tooltip(), "Quillora: pair your phone");
}

// No tick comes during the test: whatever changes, the click refreshed.
class TrayLoopWithoutTicks : public TrayLoop {
  std::chrono::milliseconds Refresh() override { return std::chrono::hours(1); }
};

TEST_F(TrayLoopWithoutTicks, PauseClickFlipsTheSettingAndRefreshesAtOnce) {
  for (bool paused : {true, false}) {
    const std::string tooltip = paused ? "Quillora: typing paused" : "Quillora: pair your phone";
    tray()->Click(tray()->Find("Pause typing"));
    // The tooltip is the last thing a refresh sets: once it shows, the rest
    // of the refresh is done.
    ASSERT_TRUE(Eventually([&] { return tray()->Tooltip() == tooltip; }));
    EXPECT_EQ(EntryOf("Pause typing").checked, paused);
    EXPECT_EQ(StoredPaused(), paused);
    EXPECT_EQ(ShowsPausedIcon(), paused);
  }
}

TEST_F(TrayLoop, StartItemFollowsTheEntryItself) {
  if (entry_before_) {
    QUILLORA_SKIP_FOR("an installed copy's start entry exists; leaving it alone");
  }
  const std::string title = sys::AutoStartItemTitle();
  tray()->Click(tray()->Find(title));
  ASSERT_TRUE(Eventually([&] { return EntryOf(title).checked; }));
  EXPECT_TRUE(sys::AutoStartEnabled());
  EXPECT_TRUE(app_->Cfg().Get().settings.start_with_windows);
  // Removed by someone else: the next refresh shows it, and a click then
  // writes it again rather than following the stored setting.
  ASSERT_TRUE(sys::SetAutoStart(false, "unused").ok());
  ASSERT_TRUE(Eventually([&] { return !EntryOf(title).checked; }));
  EXPECT_TRUE(app_->Cfg().Get().settings.start_with_windows);
  tray()->Click(tray()->Find(title));
  ASSERT_TRUE(Eventually([&] { return EntryOf(title).checked; }));
  EXPECT_TRUE(sys::AutoStartEnabled());
  EXPECT_TRUE(app_->Cfg().Get().settings.start_with_windows);
}

// A copy of the program is installed for this user: its start entry is
// there before the tray's test begins, and must be there after it.
class TrayLoopBesideAnInstalledCopy : public TrayLoop {
 protected:
  void SetUp() override {
    sys::SetEnv("XDG_CONFIG_HOME", dir_.file("xdg"));
    if (sys::AutoStartEnabled()) {
      QUILLORA_SKIP_FOR("an installed copy's start entry exists; leaving it alone");
      return;
    }
    ASSERT_TRUE(sys::SetAutoStart(true, sys::JoinPath(dir_.file("installed"), "QuilloraPC.exe")).ok());
    wrote_entry_ = true;
    TrayLoop::SetUp();
  }
  void TearDown() override {
    if (!wrote_entry_) return;
    TrayLoop::TearDown();
    EXPECT_TRUE(sys::AutoStartEnabled()) << "the tray's test removed the installed copy's entry";
    (void)sys::SetAutoStart(false, "unused");
  }

 private:
  bool wrote_entry_ = false;
};

TEST_F(TrayLoopBesideAnInstalledCopy, ItsEntryOutlivesTheTest) {
  EXPECT_TRUE(EntryOf(sys::AutoStartItemTitle()).checked);
}

TEST_F(TrayLoop, UpdateItemAppearsAndASuccessfulInstallQuits) {
  bool installed = false;
  app_->install_update = [&] {
    installed = true;
    return Status::OK();
  };
  server::Manifest m;
  m.version = "1.4.0";
  app_->Srv().SetUpdate(m);
  ASSERT_TRUE(Eventually([&] { return tray()->Find("Install update 1.4.0") >= 0; }));
  EXPECT_FALSE(EntryOf("Install update 1.4.0").hidden);
  EXPECT_FALSE(app_->WaitForStop(std::chrono::milliseconds(0)));
  tray()->Click(tray()->Find("Install update 1.4.0"));
  runner_.join();
  EXPECT_TRUE(installed);
  EXPECT_TRUE(app_->WaitForStop(std::chrono::milliseconds(0)));
}

// A browser stand-in that records each address and starts when the test
// lets it, when the test ends, or after 20 seconds, whichever comes first.
class SlowBrowser {
 public:
  ~SlowBrowser() { state_->release.set_value(); }
  std::function<Status(const std::string&)> Opener() {
    return [state = state_](const std::string& url) {
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->urls.push_back(url);
      }
      (void)state->released.wait_for(std::chrono::seconds(20));
      ++state->started;
      return Status::OK();
    };
  }
  int Started() const { return state_->started; }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->urls;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> urls;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(TrayLoop, ABrowserSlowToStartHoldsNeitherTheClickNorTheMenu) {
  SlowBrowser browser;
  app_->open_url = browser.Opener();
  // The left click's action runs on the tray's own thread (here the test's,
  // once the ready action has set it): it returns while the browser still
  // starts.
  ASSERT_TRUE(Eventually([&] { return tray()->LeftClick(); }));
  tray()->Click(tray()->Find("Pair a phone\u2026"));
  ASSERT_TRUE(Eventually([&] { return browser.Urls().size() == 2; })) << "the menu waited for the browser";
  std::vector<std::string> urls = browser.Urls();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{app_->URL(""), app_->URL("pair")}));
  // Quit still ends the tray while both browsers start.
  tray()->Click(tray()->Find("Quit Quillora"));
  runner_.join();
  EXPECT_TRUE(app_->WaitForStop(std::chrono::milliseconds(0)));
  EXPECT_EQ(browser.Started(), 0) << "the tray waited for a browser to start";
}

TEST_F(TrayLoop, QuitEndsTheTrayAndStops) {
  tray()->Click(tray()->Find("Quit Quillora"));
  runner_.join();  // RunTray returned: the loop ended, the exit action ran
  EXPECT_TRUE(app_->WaitForStop(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace quillora::app
