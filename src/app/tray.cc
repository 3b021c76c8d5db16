// The tray menu, its event loop, the status text and the pairing prompt.
#include <chrono>
#include <thread>

#include "app/app.h"
#include "base/strings.h"
#include "icons/icons.h"
#include "sys/sys.h"

namespace quillora::app {
namespace {

constexpr char kPromptTitle[] = "Quillora for PC";
constexpr char kPromptFormat[] =
    "Allow \"%s\" to type barcodes on this PC?\n\n"
    "Check that your phone shows the number %s.\n\n"
    "Only click Yes if you just tapped Connect in the Quillora app.";

sys::TrayIcon IconOf(std::string_view ico, std::span<const icons::Pixmap> pixmaps) {
  sys::TrayIcon icon;
  icon.ico = ico;
  for (const icons::Pixmap& p : pixmaps) icon.pixmaps.push_back({p.size, p.argb32});
  return icon;
}

sys::TrayIcon NormalIcon() { return IconOf(icons::NormalIco(), icons::NormalPixmaps()); }
sys::TrayIcon PausedIcon() { return IconOf(icons::PausedIco(), icons::PausedPixmaps()); }

}  // namespace

// The menu's items that do something; start is kNone without the item.
struct App::TrayMenu {
  static constexpr sys::Tray::Item kNone = -1;
  sys::Tray::Item open, pair, pause, start, update, quit;
};

std::string StatusFor(const config::File& f, bool lan_failed) {
  if (lan_failed) return "Quillora: phones can't connect (port in use)";
  if (f.settings.paused) return "Quillora: typing paused";
  if (f.phones.empty()) return "Quillora: pair your phone";
  return "Quillora: ready";
}

std::string App::StatusText() const { return StatusFor(cfg_->Get(), !lan_err_.ok()); }

void App::RunTray() {
  std::unique_ptr<sys::Tray> tray = new_tray ? new_tray() : nullptr;
  if (tray == nullptr) {
    sys::WaitForInterrupt();
    Stop();
    return;
  }
  // Started by the ready action; Run joins that action before returning,
  // so `loop` is set (or left empty) by then.
  std::thread loop;
  tray->Run([this, &tray, &loop] { TrayReady(*tray, &loop); }, [this] { Stop(); });
  // Run closed every click queue, so the loop ends at its next wait.
  if (loop.joinable()) loop.join();
}

void App::TrayReady(sys::Tray& tray, std::thread* loop) {
  tray.SetIcon(NormalIcon());
  tray.SetTooltip(StatusText());
  TrayMenu m;
  m.open = tray.AddItem("Open Quillora", "Scan log, phones and settings");
  m.pair = tray.AddItem("Pair a phone\u2026", "Show the QR code");
  tray.AddSeparator();
  m.pause = tray.AddCheckItem("Pause typing", "Scans from phones are not typed while paused",
                              cfg_->GetSettings().paused);
  m.start = AutoRunManaged() ? tray.AddCheckItem(sys::AutoStartItemTitle(), "", sys::AutoStartEnabled())
                             : TrayMenu::kNone;
  m.update = tray.AddItem("Install update", "");
  tray.Hide(m.update);
  tray.AddSeparator();
  m.quit = tray.AddItem("Quit Quillora", "Phones can't type on this PC until Quillora runs again");
  tray.OnLeftClick([this] { OpenPage(""); });
  *loop = std::thread([this, &tray, m] { TrayLoop(tray, m); });
}

void App::TrayLoop(sys::Tray& tray, const TrayMenu& m) {
  enum { kOpen, kPair, kPause, kStart, kUpdate, kQuit };
  sys::ClickQueue* const queues[] = {
      &tray.Clicks(m.open),   &tray.Clicks(m.pair),
      &tray.Clicks(m.pause),  m.start == TrayMenu::kNone ? nullptr : &tray.Clicks(m.start),
      &tray.Clicks(m.update), &tray.Clicks(m.quit),
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point tick = Clock::now() + tray_refresh;
  for (;;) {
    const int event = sys::ClickQueue::Select(queues, tick);
    switch (event) {
      case sys::ClickQueue::kAllClosed:  // the tray ended without our quit
        return;
      case sys::ClickQueue::kTimedOut:
        RefreshTray(tray, m);
        // Ticks missed while an action ran are not made up.
        tick = std::max(tick + tray_refresh, Clock::now());
        break;
      case kOpen:
        OpenPage("");
        break;
      case kPair:
        OpenPage("pair");
        break;
      case kPause:
        (void)cfg_->Update([](config::File& f) { f.settings.paused = !f.settings.paused; });
        RefreshTray(tray, m);
        break;
      case kStart: {
        // The entry itself, not the stored setting, says which way to go.
        const bool on = !sys::AutoStartEnabled();
        (void)SetAutoRun(on);
        (void)cfg_->Update([on](config::File& f) { f.settings.start_with_windows = on; });
        RefreshTray(tray, m);
        break;
      }
      case kUpdate: {
        const Status s = install_update ? install_update() : Status::Error("this build cannot install updates");
        if (s.ok()) {
          quit_for_update_ = true;
          tray.Quit();
          return;
        }
        sys::ShowMessage("Quillora update", "The update couldn't be installed: " + s.message());
        break;
      }
      case kQuit:
        tray.Quit();
        return;
    }
  }
}

void App::RefreshTray(sys::Tray& tray, const TrayMenu& m) {
  if (cfg_->GetSettings().paused) {
    tray.SetIcon(PausedIcon());
    tray.Check(m.pause);
  } else {
    tray.SetIcon(NormalIcon());
    tray.Uncheck(m.pause);
  }
  if (m.start != TrayMenu::kNone) {
    if (sys::AutoStartEnabled()) {
      tray.Check(m.start);
    } else {
      tray.Uncheck(m.start);
    }
  }
  if (std::optional<server::Manifest> u = srv_->Update()) {
    tray.SetTitle(m.update, "Install update " + u->version);
    tray.Show(m.update);
  }
  tray.SetTooltip(StatusText());
}

void App::Prompt(const pair::Request& request) {
  const std::string text = Sprintf(kPromptFormat, request.name.c_str(), request.check.c_str());
  const PairingBoxes::Outcome outcome =
      boxes_->Show(request.id, [&](sys::BoxCloser* closer) { return sys::AskAllow(kPromptTitle, text, closer); });
  switch (outcome) {
    case PairingBoxes::Outcome::kAllowed:
    case PairingBoxes::Outcome::kDenied:
      if (Status s = srv_->Decide(request.id, outcome == PairingBoxes::Outcome::kAllowed); !s.ok()) {
        log_.Print("pair decide: " + s.message());
      }
      return;
    case PairingBoxes::Outcome::kOpenPage:
      OpenPage("pair");  // the user decides on the page
      return;
    case PairingBoxes::Outcome::kClosed:
    case PairingBoxes::Outcome::kNoRoom:
    case PairingBoxes::Outcome::kNoBox:
      return;  // decided elsewhere, or waiting on the page
  }
}

void App::ClosePairingBoxes() {
  if (boxes_) boxes_->CloseAll();
}

}  // namespace quillora::app
