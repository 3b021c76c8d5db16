// The pairing question boxes on the desktop. A phone on the network can ask
// to pair as often as the pairing book lets each address, so the boxes are
// bounded: at most three are open at once (a further request waits on the
// settings page, which lists every pending request), and a box closes by
// itself once its request stops pending (decided on the page, replaced by a
// newer one, or expired). With no box to show, the page is opened instead,
// at most once per pending lifetime so that a flood opens one tab.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sys/sys.h"

namespace quillora::app {

class PairingBoxes {
 public:
  static constexpr size_t kMaxOpen = 3;
  // The pairing book keeps a request pending this long.
  static constexpr std::chrono::seconds kPageEvery{120};

  // `pending` tells whether a request is still pending; it is asked each
  // `recheck` while a box is open and at every Recheck.
  using PendingFn = std::function<bool(const std::string& request_id)>;
  PairingBoxes(PendingFn pending, std::chrono::milliseconds recheck);
  PairingBoxes(const PairingBoxes&) = delete;
  PairingBoxes& operator=(const PairingBoxes&) = delete;

  enum class Outcome {
    kAllowed,   // the user said Yes
    kDenied,    // the user said No
    kClosed,    // the box was closed: the request stopped pending, or CloseAll
    kNoRoom,    // three boxes are open: the request waits on the page
    kOpenPage,  // no box could be shown: the caller opens the page
    kNoBox,     // no box could be shown, and the page was opened lately
  };
  // Shows the box of request `id` with `ask` (which must end unanswered
  // when its closer is closed) and blocks until it ends.
  Outcome Show(const std::string& id, const std::function<sys::Answer(sys::BoxCloser*)>& ask);

  // A request may have been decided: the boxes of requests no longer
  // pending close now rather than at the next recheck.
  void Recheck();
  // Closes every open box, and every box asked for from now on ends
  // closed at once (the program is quitting).
  void CloseAll();
  // Boxes open now.
  size_t Open() const;

 private:
  struct Box {
    std::string id;
    std::shared_ptr<sys::BoxCloser> closer;
  };

  const PendingFn pending_;
  const std::chrono::milliseconds recheck_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a box ended, or Recheck
  std::list<Box> open_;
  uint64_t rechecks_ = 0;  // Recheck calls so far
  bool closing_ = false;
  std::optional<std::chrono::steady_clock::time_point> page_opened_;
};

}  // namespace quillora::app
