// The notification-area icon with its menu: the program's only permanent
// user interface.
//
// Windows: an icon added with Shell_NotifyIcon on a hidden window of its
// own; the right click opens the menu, the left click runs the left-click
// action. Linux: a StatusNotifierItem with a com.canonical.dbusmenu menu on
// the session D-Bus; the host's Activate runs the left-click action. Where
// no tray host is running, the icon is simply not shown: Run says so once
// through the log function and keeps running until Quit or an interrupt.
//
// The menu is built by adding items in order; afterwards items can be
// hidden, shown, renamed and (check boxes) checked. Each item's clicks
// arrive on a ClickQueue of that item; whoever owns the menu waits on the
// queues (ClickQueue::Select waits on several at once).
//
// Thread safety: every operation of Tray may be called from any thread,
// before, during and after Run; operations after the loop ended do
// nothing. Run is called once, from the thread that is to own the loop.
// ClickQueue is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sys {

// The clicks of one menu item. A click carries nothing. Holds at most
// kMaxPending clicks that nobody took yet; further ones are dropped (a user
// clicking on while the program is busy).
class ClickQueue {
 public:
  static constexpr size_t kMaxPending = 16;

  ClickQueue() = default;
  ClickQueue(const ClickQueue&) = delete;
  ClickQueue& operator=(const ClickQueue&) = delete;

  // Adds a click. Does nothing once the queue is closed.
  void Push();
  // Takes a click, waiting for one: true with a click, false once the queue
  // is closed and empty.
  bool Pop();
  // Ends the queue: waiters wake, later Push calls do nothing. Clicks
  // already queued can still be taken. Idempotent.
  void Close();

  // Result of Select when the deadline passed.
  static constexpr int kTimedOut = -1;
  // Result of Select when every queue is closed and empty.
  static constexpr int kAllClosed = -2;
  // Waits until one of `queues` has a click and takes it, returning that
  // queue's index; kTimedOut at `deadline`; kAllClosed when nothing can
  // arrive any more. When several have clicks, any one is taken. A null
  // entry is never ready (and counts as closed).
  static int Select(std::span<ClickQueue* const> queues, std::chrono::steady_clock::time_point deadline);

 private:
  // One waiting Select, woken by Push and Close.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };

  bool TryPop(bool* closed);
  void Wake();  // REQUIRES: mu_ held
  void Watch(Waiter* w);
  void Unwatch(Waiter* w);

  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_ = 0;
  bool closed_ = false;
  std::vector<Waiter*> waiters_;
};

// One image of an icon as raw pixels: `size` x `size`, rows from the top,
// ARGB32 in network byte order, straight alpha.
struct TrayPixmap {
  int size = 0;
  std::string_view argb32;
};

// An icon in both forms a tray host takes: the Windows icon file bytes
// (one PNG image per size) and the same sizes as pixmaps. Each system uses
// the form it needs. The bytes are not copied: they must outlive the Tray
// (the program's icons are constant data).
struct TrayIcon {
  std::string_view ico;
  std::vector<TrayPixmap> pixmaps;
};

class Tray {
 public:
  // The handle of an added menu entry (items and separators alike count:
  // the n-th entry added has the handle n, from 0).
  using Item = int;

  virtual ~Tray() = default;

  // Runs the tray's loop on the calling thread until Quit (or, with no
  // other way to end the program, an interrupt: Windows WM_CLOSE or the
  // end of the session, Linux SIGINT/SIGTERM). `ready` runs once, on a
  // thread of its own, as soon as the menu can be built; `exit` runs once
  // on the calling thread after the icon is gone, before Run returns. When
  // Run returns every item's ClickQueue is closed and `ready` has returned.
  virtual void Run(std::function<void()> ready, std::function<void()> exit) = 0;

  // Shows `icon`. Windows shows the smallest of its images at least as
  // large as the system's small-icon size at the current DPI, or the
  // largest when none is that large; on Linux the tray host is given every
  // size and picks one itself.
  virtual void SetIcon(const TrayIcon& icon) = 0;
  // The tooltip text of the icon (Windows shows at most 127 characters).
  virtual void SetTooltip(const std::string& text) = 0;

  // Appends an item, a check-box item or a separator to the menu. An item
  // is shown and enabled when added.
  virtual Item AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual Item AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) = 0;
  virtual Item AddSeparator() = 0;

  // Changes an item; an unknown handle is ignored.
  virtual void Hide(Item item) = 0;
  virtual void Show(Item item) = 0;
  virtual void SetTitle(Item item, const std::string& title) = 0;
  virtual void Check(Item item) = 0;
  virtual void Uncheck(Item item) = 0;

  // The clicks of `item`. REQUIRES: `item` was returned by an Add call.
  // The queue lives as long as the Tray.
  virtual ClickQueue& Clicks(Item item) = 0;

  // Runs `action` on a left click of the icon instead of opening the menu.
  // It runs on the tray's loop thread, so it must be short.
  virtual void OnLeftClick(std::function<void()> action) = 0;

  // Removes the icon and ends Run's loop. Only the first call counts.
  virtual void Quit() = 0;
};

// The title of the menu item that switches starting with the system:
// "Start with Windows" on Windows, "Start at login" on Linux.
std::string AutoStartItemTitle();

// The system's tray. `log` receives the one line said when no tray host
// can show the icon ("tray: ..."); it may be called from Run's thread.
std::unique_ptr<Tray> NewTray(std::function<void(const std::string& line)> log);

}  // namespace quillora::sys
