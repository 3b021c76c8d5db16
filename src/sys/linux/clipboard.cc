// The clipboard's owner: one thread with its own X connection and an
// unmapped window, which serves every request for the selection it holds.
// All X calls on that connection run on that thread; the typer hands it
// jobs and waits for their result.
#include "sys/linux/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sys/linux/utf8_text.h"
#include "sys/linux/x_display.h"
#include "sys/sys.h"
#include "sys/typing_plan.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace quillora::sys {
namespace {

using Clock = std::chrono::steady_clock;

// How long the clipboard's current owner has to hand over its text, and
// the server to report a change of ours.
constexpr auto kOwnerAnswer = std::chrono::milliseconds(1000);
constexpr auto kServerAnswer = std::chrono::milliseconds(1000);
// Room for the header of the request that carries a property.
constexpr size_t kRequestHeaderBytes = 64;

Status TooMuchTextError() {
  return Status::Error("Quillora can't type: the clipboard holds more text than Quillora can give back.");
}
Status NoClipboardError() { return Status::Error("Quillora can't type: the clipboard cannot be reached."); }

// Whether server time `a` comes after `b`; the 32-bit millisecond clock
// wraps every 49.7 days.
bool Later(::Time a, ::Time b) { return static_cast<int32_t>(static_cast<uint32_t>(a - b)) > 0; }

class ClipboardKeeper {
 public:
  ClipboardKeeper() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    std::thread([this] { Loop(); }).detach();
  }

  // Runs `job` on the owner's thread; its result.
  Status Run(std::function<Status()> job) {
    if (wake_[1] < 0) return NoClipboardError();
    std::packaged_task<Status()> task(std::move(job));
    std::future<Status> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    return done.get();
  }

  bool WaitTaken(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return taken_cv_.wait_for(lock, limit, [this] { return taken_; });
  }

  // ---- Jobs, run on the owner's thread ----

  Status Offer(const std::string& text) {
    if (Status s = Connect(); !s.ok()) return s;
    if (!offering_) {
      Result<std::optional<std::string>> before = ClipboardText();
      if (!before.ok()) return before.status();
      kept_ = std::move(*before);
    }
    const std::optional<::Time> now = ServerTime();
    if (!now) return Lost();
    XSetSelectionOwner(d_, atoms_.clipboard, window_, *now);
    if (XGetSelectionOwner(d_, atoms_.clipboard) != window_) return lost_ ? Lost() : ClipboardBusyError();
    serving_ = text;
    owned_at_ = *now;
    offering_ = true;
    SetTaken(false);
    // Only a request made for an event later than the offer counts as the
    // paste, so the Ctrl+V that follows must carry a later time.
    const auto deadline = Clock::now() + kServerAnswer;
    for (;;) {
      const std::optional<::Time> later = ServerTime();
      if (!later) return Lost();
      if (*later != owned_at_) return Status::OK();
      if (Clock::now() >= deadline) return ClipboardBusyError();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Status Restore() {
    if (!offering_) return Status::OK();
    offering_ = false;
    if (d_ == nullptr || !serving_) {
      // Another program has taken the clipboard meanwhile.
      kept_.reset();
      return Status::OK();
    }
    serving_ = std::move(kept_);
    kept_.reset();
    if (!serving_) {
      XSetSelectionOwner(d_, atoms_.clipboard, None, owned_at_);
      XFlush(d_);
    }
    return Status::OK();
  }

 private:
  struct Atoms {
    Atom clipboard, targets, timestamp, utf8, text, text_plain, hint, incr, transfer, clock;
  };

  void Loop() {
    for (;;) {
      RunJobs();
      ServeWaitingEvents();
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {d_ != nullptr ? ConnectionNumber(d_) : -1, POLLIN, 0}};
      ::poll(fds, 2, -1);
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
  }

  void RunJobs() {
    for (;;) {
      std::packaged_task<Status()> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  void ServeWaitingEvents() {
    while (d_ != nullptr && !lost_ && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      Handle(ev);
    }
    if (d_ != nullptr && lost_) Disconnect();
  }

  // A connection to the display named by $DISPLAY now; the one already
  // open unless the name changed or the server went away.
  Status Connect() {
    const std::string name = Getenv("DISPLAY");
    if (d_ != nullptr && (lost_ || name != display_name_)) Disconnect();
    if (d_ != nullptr) return Status::OK();
    lost_ = false;
    d_ = OpenXDisplay(&lost_);
    if (d_ == nullptr) return NoDisplayError();
    display_name_ = name;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    const char* names[] = {"CLIPBOARD", "TARGETS",  "TIMESTAMP", "UTF8_STRING",
                           "TEXT",      "text/plain;charset=utf-8", "x-kde-passwordManagerHint",
                           "INCR",      "QUILLORA_CLIPBOARD",       "QUILLORA_CLOCK"};
    Atom got[std::size(names)];
    XInternAtoms(d_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, got);
    atoms_ = {got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], got[8], got[9]};
    long units = XExtendedMaxRequestSize(d_);
    if (units == 0) units = XMaxRequestSize(d_);
    max_bytes_ = static_cast<size_t>(units) * 4 - kRequestHeaderBytes;
    return lost_ ? Lost() : Status::OK();
  }

  void Disconnect() {
    if (!lost_) XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
    d_ = nullptr;
    serving_.reset();
    kept_.reset();
    offering_ = false;
  }

  Status Lost() {
    if (d_ != nullptr) Disconnect();
    return LostDisplayError();
  }

  // Waits for an event that `match` accepts, serving every other one
  // meanwhile; false at the deadline or when the server goes away.
  bool WaitEvent(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline, XEvent* out) {
    for (;;) {
      while (!lost_ && XPending(d_) > 0) {
        XNextEvent(d_, out);
        if (match(*out)) return true;
        Handle(*out);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (lost_ || left <= 0) return false;
      pollfd p = {ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // The server's time now: appending nothing to a property of our window
  // makes the server report the change, with its time.
  std::optional<::Time> ServerTime() {
    XChangeProperty(d_, window_, atoms_.clock, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    const auto is_clock = [this](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.clock;
    };
    if (!WaitEvent(is_clock, Clock::now() + kServerAnswer, &ev)) return std::nullopt;
    return ev.xproperty.time;
  }

  // The text the clipboard holds now: what this connection serves, what
  // another owner gives as UTF-8 or Latin-1 text, or nothing when it holds
  // no text.
  Result<std::optional<std::string>> ClipboardText() {
    const Window owner = XGetSelectionOwner(d_, atoms_.clipboard);
    if (owner == window_) return serving_;
    if (owner == None) return std::optional<std::string>();
    const std::optional<::Time> now = ServerTime();
    if (!now) return Lost();
    for (const Atom target : {atoms_.utf8, Atom{XA_STRING}}) {
      XDeleteProperty(d_, window_, atoms_.transfer);
      XConvertSelection(d_, atoms_.clipboard, target, atoms_.transfer, window_, *now);
      XEvent ev;
      const auto is_answer = [this](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window_ &&
               e.xselection.selection == atoms_.clipboard;
      };
      if (!WaitEvent(is_answer, Clock::now() + kOwnerAnswer, &ev)) return lost_ ? Lost() : ClipboardBusyError();
      if (ev.xselection.property == None) continue;
      return ReadTransfer(target == XA_STRING);
    }
    return std::optional<std::string>();
  }

  // The text another owner put on our window, deleted there once read.
  Result<std::optional<std::string>> ReadTransfer(bool latin1) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    const long max_longs = static_cast<long>(max_bytes_ / 4);
    if (XGetWindowProperty(d_, window_, atoms_.transfer, 0, max_longs, True, AnyPropertyType, &type, &format, &items,
                           &after, &raw) != Success) {
      return ClipboardBusyError();
    }
    const std::unique_ptr<unsigned char, XFreer> data(raw);
    // Text sent in parts (INCR) is larger than one request can serve back.
    if (type == atoms_.incr || after > 0) return TooMuchTextError();
    if (format != 8 || data == nullptr) return std::optional<std::string>();
    const std::string_view bytes(reinterpret_cast<const char*>(data.get()), items);
    return std::optional<std::string>(latin1 ? Latin1ToUtf8(bytes) : std::string(bytes));
  }

  void Handle(const XEvent& ev) {
    if (ev.type == SelectionRequest) {
      Serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms_.clipboard) {
      serving_.reset();
    }
  }

  void Serve(const XSelectionRequestEvent& req) {
    XEvent reply = {};
    XSelectionEvent& r = reply.xselection;
    r.type = SelectionNotify;
    r.display = d_;
    r.requestor = req.requestor;
    r.selection = req.selection;
    r.target = req.target;
    r.time = req.time;
    r.property = None;
    // Clients older than the conventions name no property: the target's.
    const Atom property = req.property != None ? req.property : req.target;
    bool gave_text = false;
    const bool ours = req.selection == atoms_.clipboard && req.owner == window_ && serving_;
    if (ours && (req.time == CurrentTime || !Later(owned_at_, req.time)) && Give(req, property, &gave_text)) {
      r.property = property;
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
    if (gave_text && offering_ && (req.time == CurrentTime || Later(req.time, owned_at_))) {
      // The window has the text before the typer goes on.
      XSync(d_, False);
      SetTaken(true);
    }
  }

  // Writes the answer to `req` into `property`; false when it is refused.
  bool Give(const XSelectionRequestEvent& req, Atom property, bool* gave_text) {
    const Atom target = req.target;
    if (target == atoms_.targets) {
      std::vector<Atom> list = {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.text, atoms_.text_plain};
      if (Utf8ToLatin1(*serving_)) list.push_back(XA_STRING);
      if (offering_) list.push_back(atoms_.hint);
      Put(req.requestor, property, XA_ATOM, 32, list.data(), list.size());
      return true;
    }
    if (target == atoms_.timestamp) {
      const long time = static_cast<long>(owned_at_);
      Put(req.requestor, property, XA_INTEGER, 32, &time, 1);
      return true;
    }
    if (target == atoms_.hint && offering_) {
      // Clipboard managers keep no copy of what is marked secret.
      Put(req.requestor, property, XA_STRING, 8, "secret", 6);
      return true;
    }
    std::optional<std::string> text;
    Atom type = None;
    if (target == atoms_.utf8 || target == atoms_.text || target == atoms_.text_plain) {
      text = serving_;
      type = target == atoms_.text_plain ? atoms_.text_plain : atoms_.utf8;
    } else if (target == XA_STRING) {
      text = Utf8ToLatin1(*serving_);
      type = XA_STRING;
    }
    if (!text || text->size() > max_bytes_) return false;
    Put(req.requestor, property, type, 8, text->data(), text->size());
    *gave_text = true;
    return true;
  }

  void Put(Window w, Atom property, Atom type, int format, const void* data, size_t count) {
    XChangeProperty(d_, w, property, type, format, PropModeReplace, static_cast<const unsigned char*>(data),
                    static_cast<int>(count));
  }

  void SetTaken(bool taken) {
    {
      std::lock_guard lock(mu_);
      taken_ = taken;
    }
    taken_cv_.notify_all();
  }

  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::deque<std::packaged_task<Status()>> jobs_;  // guarded by mu_
  std::condition_variable taken_cv_;
  bool taken_ = false;  // guarded by mu_: the text on offer was pasted

  // The owner's thread only.
  Display* d_ = nullptr;
  bool lost_ = false;
  std::string display_name_;
  Window window_ = None;
  Atoms atoms_ = {};
  size_t max_bytes_ = 0;  // the largest text one request can carry
  std::optional<std::string> serving_;  // what the clipboard gives while ours
  std::optional<std::string> kept_;     // what it held before the offer
  ::Time owned_at_ = CurrentTime;
  bool offering_ = false;
};

// Lives as long as the process: its thread may serve the clipboard to the
// end.
ClipboardKeeper& Keeper() {
  static ClipboardKeeper* const keeper = new ClipboardKeeper();
  return *keeper;
}

}  // namespace

Status OfferClipboardText(const std::string& text) {
  ClipboardKeeper& k = Keeper();
  return k.Run([&k, &text] { return k.Offer(text); });
}

bool WaitClipboardTaken(std::chrono::milliseconds limit) { return Keeper().WaitTaken(limit); }

void RestoreClipboard() {
  ClipboardKeeper& k = Keeper();
  (void)k.Run([&k] { return k.Restore(); });
}

}  // namespace quillora::sys
