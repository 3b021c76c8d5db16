// The application object: builds and wires the program, starts its two
// listeners and background work, and builds the settings-page address.
//
// Made once by New() and started once by Start() on the main thread.
// Destroying it ends the program in order: the stop signal is given, the
// listeners stop, and every request handler and background task is waited
// for before what they use goes.
//
// Thread safety: after Start() returns, URL(), OpenPage(), Stop() and
// WaitForStop() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/in_flight.h"
#include "app/net_watch.h"
#include "app/pairing_boxes.h"
#include "app/text_log.h"
#include "base/status.h"
#include "base/task_group.h"
#include "config/config.h"
#include "http/http.h"
#include "server/server.h"
#include "update/update.h"
#include "sys/tray.h"

namespace quillora::app {

class App {
 public:
  // Loads the configuration from `data_dir`, opens the text log, makes the
  // pairing key on the first start, makes this run's local key and builds
  // the server. Errors: those of loading the configuration, of making a
  // key, and "pairing key: <reason>" for a stored key that does not decode
  // (it is never replaced on its own).
  static Result<std::unique_ptr<App>> New(const std::string& data_dir);

  // Applies the start-with-the-system setting, opens the settings page on
  // 127.0.0.1:8791 and the phone API on all IPv4 interfaces at the
  // configured port, and starts the background work. Fails only when the
  // page port cannot be opened: "Quillora can't open its settings page
  // (port 8791 is in use): <reason>". A busy phone port is logged and kept
  // in LanError.
  Status Start();

  // "http://127.0.0.1:8791/#k=<local key>", then "&tab=<tab>" when `tab` is
  // not empty (unescaped).
  std::string URL(const std::string& tab) const;
  // Opens URL(tab) in the browser through open_url, on a background task
  // of its own: a browser can take seconds to start, and the tray's threads
  // must answer meanwhile. A failure is logged.
  void OpenPage(const std::string& tab);
  // Writes or removes the start-with-the-system entry; does nothing in the
  // "store" channel or with package identity.
  Status SetAutoRun(bool on);

  // Runs the tray on the calling thread until its quit item (or a
  // successful update installation, or an interrupt) ends it, then Stop()s.
  // The menu is refreshed every tray_refresh. Without a tray (new_tray
  // empty or giving none) it waits for an interrupt like `no-tray` does.
  void RunTray();
  // The one-line status shown as the tray's tooltip: "Quillora: phones
  // can't connect (port in use)", "Quillora: typing paused", "Quillora:
  // pair your phone" or "Quillora: ready", the first that applies.
  std::string StatusText() const;
  // Asks the user whether to allow a phone that asked to pair without a
  // code, and decides the request by the answer; with no dialog, opens the
  // page on the "pair" tab instead. A failed decision is logged. Installed
  // as the server's Prompt; blocks its caller while the box is open. Boxes
  // are bounded and close by themselves (pairing_boxes.h).
  void Prompt(const pair::Request& request);
  // Closes every open pairing box unanswered, and shows none from now on
  // (their requests stay on the page); for quitting. Any thread.
  void ClosePairingBoxes();
  // Tells the background loops to end. Idempotent.
  void Stop();
  // Waits until Stop() was called or `timeout` passed; true when stopped.
  // Background loops wait here beside their timers.
  bool WaitForStop(std::chrono::milliseconds timeout);

  // The network watch (net_watch.h): refreshes until the stop signal.
  void NetLoop();
  void RefreshNet();
  bool IsPublic(const std::string& ip);
  std::string NetName(const std::string& ip);
  Status MakePrivate(const std::string& ip);

  // Sends the usage count `event` unless it is switched off or was sent
  // before (ping.h); silent. Runs on the calling thread.
  void Ping(const std::string& event);

  // Background work that the App waits for when it is destroyed.
  TaskGroup& Tasks() { return tasks_; }

  // Gives the stop signal, closes the open pairing boxes, stops both
  // listeners at once (each waits about a second for its running requests)
  // and waits for the request handlers and background tasks until `limit`
  // has passed since the call; then writes the changes still waiting for a
  // save. False when a handler or a task is still running (a handler that
  // blocks, a pairing box that could not be closed); the
  // caller may then end the process without destroying the App: every
  // change made before the call is on disk, and what the work left running
  // changes after it is lost, its request unanswered.
  bool Shutdown(std::chrono::milliseconds limit);
  ~App();  // Shutdown() without a limit
  // Whether the tray ended for an installed update: the installer waits
  // for this process to end before it replaces the program.
  bool QuitForUpdate() const { return quit_for_update_; }

  // Whether this build looks for updates itself: not in the "store"
  // channel and not on Linux, whose packages the system updates.
  static bool ChecksForUpdates();
  // The update check: 2 minutes after it starts, then every 12 hours, it
  // publishes the newer version it finds (or withdraws one when none is
  // newer any more) through SetUpdate of the server; a failed check changes
  // nothing. Returns when Stop() is called.
  void UpdateLoop();
  // Installs the published update: downloads and verifies it and starts
  // its installer (at most 15 minutes). Errors: "no update available" and
  // those of update::Install. On success the caller ends the program so
  // that the installer can replace it.
  Status InstallUpdate();
  // Makes the tray component; New() sets it to the system's tray.
  std::function<std::unique_ptr<sys::Tray>()> new_tray;
  // Opens a link in the browser; New() sets it to the system's, which keeps
  // the page key off every command line.
  std::function<Status(const std::string& url)> open_url;
  // Installs the published update; empty: this build cannot install one.
  // The update code fills it.
  std::function<Status()> install_update;
  // How often the tray refreshes its icon, check marks and tooltip.
  std::chrono::milliseconds tray_refresh{3000};

  config::Store& Cfg() { return *cfg_; }
  server::Server& Srv() { return *srv_; }
  // The text log (quillora.log), not the scan log.
  const app::TextLog& TextLog() const { return log_; }
  bool Fresh() const { return fresh_; }
  // Why the phone API listener could not be opened; success when it opened.
  const Status& LanError() const { return lan_err_; }

 private:
  App() = default;

  // Whether this build is of the "store" channel, whose store updates the
  // program and owns its start with the system.
  static bool IsStoreChannel();
  // Whether the App keeps the start-with-the-system entry: not in the
  // "store" channel and not with package identity.
  static bool AutoRunManaged();

  struct TrayMenu;
  void TrayReady(sys::Tray& tray, std::thread* loop);
  void TrayLoop(sys::Tray& tray, const TrayMenu& menu);
  void RefreshTray(sys::Tray& tray, const TrayMenu& menu);

  // Declared first so that it is destroyed last: tasks may use everything
  // below until they are waited for.
  TaskGroup tasks_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<PairingBoxes> boxes_;  // uses srv_
  app::TextLog log_;
  bool fresh_ = false;
  std::string data_dir_;
  Status lan_err_;
  // The listeners' handlers and answers still running; srv_ stays until
  // it counts none.
  std::shared_ptr<InFlight> in_flight_ = InFlight::New();
  std::unique_ptr<http::Listener> page_listener_;
  std::unique_ptr<http::Listener> lan_listener_;
  NetWatch net_;

  update::Env update_env_;  // the real system; set by New()

  // The stop signal: carries nothing, is only ever closed.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::atomic<bool> quit_for_update_{false};
};

// The status text for configuration `f`, `lan_failed` telling whether the
// phone API listener could not be opened.
std::string StatusFor(const config::File& f, bool lan_failed);

}  // namespace quillora::app
