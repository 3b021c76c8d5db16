// The pairing book: the in-memory record of pairings under way. It holds
// the current one-time pairing code shown in the QR code, the pairing
// requests that phones made with their status, and a per-address limit on
// pairing attempts. It holds no keys of paired phones and nothing of it is
// saved: a restart starts with an empty book and no code.
//
// Every operation takes the current instant from its caller (the server
// clock) and none reads the clock itself. Expiry happens only in the pass
// that Add, Get, Decide and Pending run first; there is no timer.
//
// Thread safety: one lock guards the whole book; every operation may be
// called from any thread. Requests handed out are copies. The change
// callback runs after the lock is released, so it may call into the book.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/status.h"
#include "base/time.h"

namespace quillora::pair {

enum class RequestStatus { kPending, kApproved, kDenied, kExpired };

// "pending", "approved", "denied", "expired".
std::string_view StatusText(RequestStatus status);

// One pairing request.
struct Request {
  std::string id;        // 16 characters from NewID
  std::string phone_id;  // 32 lowercase hexadecimal digits
  std::string name;      // display name, already cleaned
  std::string pub_key;   // the phone's public key text as sent
  std::string key;       // the 32-byte per-phone key
  std::string check;     // the four-digit check number
  RequestStatus status = RequestStatus::kPending;
  Time at;                // when the PC received it (server clock)
  std::string remote_ip;  // the phone's address, without port
};

// The request as the settings page lists it: {"id","phone","name","check",
// "status","at","ip"} in that order; the keys are left out. `at` is written
// at the offset it carries, so callers show it in the local zone first.
Json RequestJson(const Request& request);

// The pairing code with the last instant at which it is valid.
struct PairingCode {
  std::string code;
  Time expires;
};

// Decide's error for an unknown or already removed request.
extern const Status ErrNoSuchRequest;  // "no such request"

class Book {
 public:
  static constexpr int64_t kCodeLifetimeSec = 10 * 60;
  static constexpr int64_t kRateWindowSec = 60;
  static constexpr size_t kAttemptsPerWindow = 5;
  static constexpr size_t kMaxPending = 3;
  static constexpr int64_t kPendingLifetimeSec = 120;
  static constexpr int64_t kRetentionSec = 360;

  // An empty book: no code, no requests, no callback.
  Book() = default;
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Called after a request was added or decided; empty means none.
  void SetOnChange(std::function<void()> on_change);

  // The current code, made afresh (12 random bytes, unpadded base64url,
  // valid for 10 minutes) when there is none or `now` is after its expiry.
  // A code is valid up to and including its expiry instant.
  PairingCode Code(const Time& now);

  // True when `code` is the current, unexpired code, which is then used up
  // (the next Code makes a new one). Empty codes are refused. A wrong code
  // leaves the current one valid. The comparison takes constant time.
  bool UseCode(std::string_view code, const Time& now);

  // True when a pairing attempt from `ip` may go ahead, which is then
  // counted: at most 5 accepted attempts per address in any rolling
  // 60-second window. A refused attempt is not counted, so it does not
  // delay the next acceptance.
  bool Allow(const std::string& ip, const Time& now);

  // Records `request` under its id (replacing one with the same id),
  // whatever its status. First expires with request.at as now; when 3 or
  // more requests are pending, the oldest of them becomes expired.
  void Add(const Request& request);

  // A copy of the request with `id`, if the book still holds it. Decided and
  // expired requests stay visible until 360 seconds after they were made.
  std::optional<Request> Get(std::string_view id, const Time& now);

  // Approves (`allow`) or denies the pending request with `id`. On success
  // *request is the decided copy. Errors: ErrNoSuchRequest (*request is
  // empty); "request is <status>" when it is no longer pending (*request is
  // its unchanged copy).
  Status Decide(std::string_view id, bool allow, const Time& now, Request* request);

  // Copies of all pending requests, in no particular order.
  std::vector<Request> Pending(const Time& now);

 private:
  // Pending requests older than 120 s become expired; requests older than
  // 360 s are removed. REQUIRES: mu_ held.
  void ExpireLocked(const Time& now);
  // The callback to run once the lock is released. REQUIRES: mu_ held.
  std::function<void()> OnChangeLocked() const { return on_change_; }

  std::mutex mu_;
  std::string code_;  // empty when there is none
  Time code_exp_;
  std::map<std::string, Request, std::less<>> reqs_;
  std::map<std::string, std::vector<Time>> per_ip_;
  std::function<void()> on_change_;
};

}  // namespace quillora::pair
