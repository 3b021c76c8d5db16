/*
 * Runs each question on its own thread while the calling thread watches whether the request still
 * pends, then turns the way it ended into an outcome. Show registers a box under the same lock
 * that CloseAll takes, so a box is either refused or closed, never missed.
 */
#include "app/pairing_boxes.h"

#include <thread>

namespace quillora::app {

PairingBoxes::PairingBoxes(PendingFn pending, std::chrono::milliseconds recheck)
    : pending_(std::move(pending)), recheck_(recheck) {}

PairingBoxes::Outcome PairingBoxes::Show(const std::string& id,
                                         const std::function<sys::Answer(sys::BoxCloser*)>& ask) {
  auto closer = std::make_shared<sys::BoxCloser>();
  std::list<Box>::iterator place;
  uint64_t seen = 0;  // the Recheck calls looked at
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return Outcome::kClosed;
    if (open_.size() >= kMaxOpen) return Outcome::kNoRoom;
    place = open_.insert(open_.end(), Box{id, closer});
    seen = rechecks_;
  }
  if (!pending_(id)) closer->Close();  // decided while it waited for a thread
  // The box blocks its thread; this one watches its request meanwhile.
  sys::Answer answer;
  bool ended = false;
  std::thread box([&] {
    sys::Answer a = ask(closer.get());
    std::lock_guard<std::mutex> lock(mu_);
    answer = a;
    ended = true;
    changed_.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    while (!ended) {
      changed_.wait_for(lock, recheck_, [&] { return ended || rechecks_ != seen; });
      // Noted before the lock is released: a Recheck that comes during the pending_ call changes
      // the counter again, and the next wait returns at once.
      seen = rechecks_;
      if (ended || closer->Closed()) continue;
      // Without the lock, the box's thread can report its end and other boxes can open while the
      // request is looked up.
      lock.unlock();
      const bool still = pending_(id);
      lock.lock();
      if (!still) closer->Close();
    }
    // List iterators stay valid while other boxes come and go, so `place` still names this box.
    open_.erase(place);
  }
  box.join();
  // A closed box counts as closed even if an answer came in at the same time.
  if (closer->Closed()) return Outcome::kClosed;
  if (answer.answered) return answer.allowed ? Outcome::kAllowed : Outcome::kDenied;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (page_opened_ && now - *page_opened_ < kPageEvery) return Outcome::kNoBox;
  page_opened_ = now;
  return Outcome::kOpenPage;
}

void PairingBoxes::Recheck() {
  std::lock_guard<std::mutex> lock(mu_);
  ++rechecks_;
  changed_.notify_all();
}

void PairingBoxes::CloseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = true;
  for (Box& b : open_) b.closer->Close();
}

size_t PairingBoxes::Open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.size();
}

}  // namespace quillora::app
