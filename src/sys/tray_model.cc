/*
 * Counts the clicks on each menu entry and keeps the state a system's loop shows. A click goes
 * from ModelTray::Click through the entry's queue to a thread in Pop or Select; a change by the
 * program goes the other way, stored under the tray's lock and then told through Changed(). Locks
 * nest in one order: the tray's, a queue's, a waiter's. FinishRun closes the queues, which
 * releases the threads waiting on them.
 */
#include "sys/tray_model.h"

#include <algorithm>

namespace quillora::sys {

// ---- ClickQueue ------------------------------------------------------------

void ClickQueue::Push() {
  std::lock_guard<std::mutex> lock(mu_);
  // A click past the limit is dropped, so the reporting thread never waits for a slow reader.
  if (closed_ || pending_ >= kMaxPending) return;
  ++pending_;
  cv_.notify_one();
  Wake();
}

bool ClickQueue::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return pending_ > 0 || closed_; });
  // Clicks counted before Close are still handed out; false means closed and drained.
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

void ClickQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
  Wake();
}

// `closed` is worked out before the click is taken: the last click of a closed queue comes with
// false, and the next call, finding nothing, gives true.
bool ClickQueue::TryPop(bool* closed) {
  std::lock_guard<std::mutex> lock(mu_);
  *closed = closed_ && pending_ == 0;
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

// Needs mu_ held: Unwatch can't finish meanwhile, so each waiter in the list stays alive.
void ClickQueue::Wake() {
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->woken = true;
    w->cv.notify_one();
  }
}

void ClickQueue::Watch(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(w);
}

void ClickQueue::Unwatch(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

// Takes one click and returns its queue's index, the lowest when several are ready. It looks
// before it waits, so a pending click is taken even after the deadline.
int ClickQueue::Select(std::span<ClickQueue* const> queues, std::chrono::steady_clock::time_point deadline) {
  Waiter waiter;
  for (ClickQueue* q : queues) {
    if (q != nullptr) q->Watch(&waiter);
  }
  int result = kTimedOut;
  for (;;) {
    // Woken is cleared before looking, so a click that comes after the look
    // wakes the wait below instead of being missed.
    {
      std::lock_guard<std::mutex> lock(waiter.mu);
      waiter.woken = false;
    }
    // Null queues are skipped, so an empty or all-null list gives kAllClosed at once.
    bool all_closed = true;
    int ready = kTimedOut;
    for (size_t i = 0; i < queues.size() && ready == kTimedOut; ++i) {
      if (queues[i] == nullptr) continue;
      bool closed = false;
      if (queues[i]->TryPop(&closed)) ready = static_cast<int>(i);
      all_closed = all_closed && closed;
    }
    if (ready != kTimedOut) {
      result = ready;
      break;
    }
    if (all_closed) {
      result = kAllClosed;
      break;
    }
    std::unique_lock<std::mutex> lock(waiter.mu);
    if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; })) {
      result = kTimedOut;
      break;
    }
  }
  // The waiter is on this stack, so every queue must forget it before the return.
  for (ClickQueue* q : queues) {
    if (q != nullptr) q->Unwatch(&waiter);
  }
  return result;
}

// ---- ModelTray -------------------------------------------------------------

Tray::Item ModelTray::Add(TrayEntry entry) {
  Item item;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each slot has its own allocation, so references given out by Clicks stay valid when slots_
    // grows.
    auto slot = std::make_unique<Slot>();
    slot->entry = std::move(entry);
    if (finished_) slot->clicks.Close();  // added after the loop ended: nothing will come
    slots_.push_back(std::move(slot));
    item = static_cast<Item>(slots_.size() - 1);
  }
  // Told after the unlock, since Changed may read back through Entries, which takes mu_ again.
  Changed(Change::kMenu);
  return item;
}

Tray::Item ModelTray::AddItem(const std::string& title, const std::string& tooltip) {
  return Add(TrayEntry{TrayEntry::Kind::kItem, title, tooltip, false, false});
}

Tray::Item ModelTray::AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) {
  return Add(TrayEntry{TrayEntry::Kind::kCheck, title, tooltip, checked, false});
}

Tray::Item ModelTray::AddSeparator() { return Add(TrayEntry{TrayEntry::Kind::kSeparator, "", "", false, false}); }

// Runs `change` with mu_ held, so it must not call back into the tray. Whole entries are compared,
// so Check on a checked entry tells the loop nothing.
void ModelTray::Modify(Item item, const std::function<void(TrayEntry&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (item < 0 || static_cast<size_t>(item) >= slots_.size()) return;
    const TrayEntry before = slots_[item]->entry;
    change(slots_[item]->entry);
    if (slots_[item]->entry == before) return;
  }
  Changed(Change::kMenu);
}

void ModelTray::Hide(Item item) {
  Modify(item, [](TrayEntry& e) { e.hidden = true; });
}
void ModelTray::Show(Item item) {
  Modify(item, [](TrayEntry& e) { e.hidden = false; });
}
void ModelTray::SetTitle(Item item, const std::string& title) {
  Modify(item, [&](TrayEntry& e) { e.title = title; });
}
void ModelTray::Check(Item item) {
  Modify(item, [](TrayEntry& e) { e.checked = true; });
}
void ModelTray::Uncheck(Item item) {
  Modify(item, [](TrayEntry& e) { e.checked = false; });
}

ClickQueue& ModelTray::Clicks(Item item) {
  std::lock_guard<std::mutex> lock(mu_);
  // at() throws std::out_of_range for an unknown item; a negative one becomes a huge index and
  // throws too.
  return slots_.at(static_cast<size_t>(item))->clicks;
}

void ModelTray::SetIcon(const TrayIcon& icon) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The icons are constant data: the same bytes are the same icon.
    if (icon_.ico.data() == icon.ico.data() && icon_.ico.size() == icon.ico.size()) return;
    icon_ = icon;
  }
  Changed(Change::kIcon);
}

void ModelTray::SetTooltip(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tooltip_ == text) return;
    tooltip_ = text;
  }
  Changed(Change::kTooltip);
}

void ModelTray::OnLeftClick(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu_);
  left_ = std::move(action);
}

void ModelTray::Quit() {
  if (quitting_.exchange(true)) return;
  Changed(Change::kQuit);
}

std::vector<TrayEntry> ModelTray::Entries() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TrayEntry> out;
  out.reserve(slots_.size());
  for (const auto& s : slots_) out.push_back(s->entry);
  return out;
}

std::optional<TrayEntry> ModelTray::Entry(Item item) {
  std::lock_guard<std::mutex> lock(mu_);
  if (item < 0 || static_cast<size_t>(item) >= slots_.size()) return std::nullopt;
  return slots_[item]->entry;
}

TrayIcon ModelTray::Icon() {
  std::lock_guard<std::mutex> lock(mu_);
  return icon_;
}

std::string ModelTray::Tooltip() {
  std::lock_guard<std::mutex> lock(mu_);
  return tooltip_;
}

void ModelTray::Click(Item item) {
  std::lock_guard<std::mutex> lock(mu_);
  if (item < 0 || static_cast<size_t>(item) >= slots_.size()) return;
  Slot& s = *slots_[item];
  if (s.entry.kind == TrayEntry::Kind::kSeparator || s.entry.hidden) return;
  s.clicks.Push();
}

bool ModelTray::LeftClick() {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the action runs unlocked and may itself change the tray.
    action = left_;
  }
  if (!action) return false;
  action();
  return true;
}

void ModelTray::StartReady(std::function<void()> ready) {
  // Assigning over a joinable thread ends the program, so no second thread may be started before
  // FinishRun joins the first.
  if (ready) ready_ = std::thread(std::move(ready));
}

// The order matters: a `ready` thread blocked on a click returns only once its queue is closed, so
// the join comes last. Must not run on the `ready` thread, which can't join itself.
void ModelTray::FinishRun(const std::function<void()>& exit) {
  quitting_.store(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock as the closing: an entry added meanwhile is either in this loop or
    // sees finished_ in Add.
    finished_ = true;
    for (auto& s : slots_) s->clicks.Close();
  }
  if (exit) exit();
  if (ready_.joinable()) ready_.join();
}

}  // namespace quillora::sys
