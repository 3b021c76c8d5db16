// The state every system's tray keeps: the menu entries with their click
// queues, the icon, the tooltip, the left-click action and whether Quit was
// asked for. ModelTray implements the Tray operations on it and tells the
// system's loop what changed through Changed(); the system's code only
// shows the state.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sys/tray.h"

namespace quillora::sys {

// One menu entry as the loop shows it.
struct TrayEntry {
  enum class Kind { kItem, kCheck, kSeparator };
  Kind kind = Kind::kItem;
  std::string title;
  std::string tooltip;
  bool checked = false;
  bool hidden = false;
  bool operator==(const TrayEntry&) const = default;
};

class ModelTray : public Tray {
 public:
  enum class Change { kIcon, kTooltip, kMenu, kQuit };

  void SetIcon(const TrayIcon& icon) override;
  void SetTooltip(const std::string& text) override;
  Item AddItem(const std::string& title, const std::string& tooltip) override;
  Item AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override;
  Item AddSeparator() override;
  void Hide(Item item) override;
  void Show(Item item) override;
  void SetTitle(Item item, const std::string& title) override;
  void Check(Item item) override;
  void Uncheck(Item item) override;
  ClickQueue& Clicks(Item item) override;
  void OnLeftClick(std::function<void()> action) override;
  void Quit() override;

 protected:
  // Told after each change, on the changing thread, without the lock held;
  // a call that changes nothing (the same title again) tells nothing, so a
  // refresh that finds everything as it was wakes no loop. kQuit comes once.
  virtual void Changed(Change what) = 0;

  // Copies for the loop to show.
  std::vector<TrayEntry> Entries();
  std::optional<TrayEntry> Entry(Item item);
  TrayIcon Icon();
  std::string Tooltip();
  bool quitting() const { return quitting_.load(); }

  // A click on `item` (ignored for separators and unknown or hidden items).
  void Click(Item item);
  // The left click: the action when set; false when there is none.
  bool LeftClick();

  // Runs `ready` on a thread of its own; FinishRun joins it after closing
  // every click queue and running `exit`. Run implementations call both.
  void StartReady(std::function<void()> ready);
  void FinishRun(const std::function<void()>& exit);

 private:
  struct Slot {
    TrayEntry entry;
    ClickQueue clicks;
  };
  Item Add(TrayEntry entry);
  void Modify(Item item, const std::function<void(TrayEntry&)>& change);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
  TrayIcon icon_;
  std::string tooltip_;
  std::function<void()> left_;
  bool finished_ = false;  // FinishRun ran: new queues start closed
  std::atomic<bool> quitting_{false};
  std::thread ready_;
};

}  // namespace quillora::sys
