#include "pair/book.h"

#include <iterator>
#include <utility>

#include "base/json_text.h"
#include "pair/pair.h"

namespace quillora::pair {

const Status ErrNoSuchRequest = Status::Error("no such request");

namespace {

constexpr int64_t kNanosPerSec = 1000000000;

}  // namespace

std::string_view StatusText(RequestStatus status) {
  switch (status) {
    case RequestStatus::kPending:
      return "pending";
    case RequestStatus::kApproved:
      return "approved";
    case RequestStatus::kDenied:
      return "denied";
    case RequestStatus::kExpired:
      return "expired";
  }
  return "pending";
}

Json RequestJson(const Request& request) {
  Json j = Json::object();
  j["id"] = request.id;
  j["phone"] = request.phone_id;
  j["name"] = request.name;
  j["check"] = request.check;
  j["status"] = std::string(StatusText(request.status));
  j["at"] = request.at.RFC3339();
  j["ip"] = request.remote_ip;
  return j;
}

void Book::SetOnChange(std::function<void()> on_change) {
  std::lock_guard<std::mutex> lock(mu_);
  on_change_ = std::move(on_change);
}

PairingCode Book::Code(const Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (code_.empty() || now > code_exp_) {
    code_ = NewID();
    code_exp_ = now.AddSeconds(kCodeLifetimeSec);
  }
  return {code_, code_exp_};
}

bool Book::UseCode(std::string_view code, const Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (code.empty() || code_.empty() || now > code_exp_) return false;
  if (!ConstantTimeEqual(code, code_)) return false;
  code_.clear();
  return true;
}

bool Book::Allow(const std::string& ip, const Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every address's list is cut to the window and empty lists go: an
  // address with nothing in the window is the same as a new one, and the
  // map stays as small as the callers of the last minute.
  for (auto it = per_ip_.begin(); it != per_ip_.end();) {
    std::vector<Time>& times = it->second;
    std::erase_if(times, [&](const Time& t) { return Time::DiffNanos(now, t) >= kRateWindowSec * kNanosPerSec; });
    it = times.empty() ? per_ip_.erase(it) : std::next(it);
  }
  std::vector<Time>& times = per_ip_[ip];
  if (times.size() >= kAttemptsPerWindow) return false;
  times.push_back(now);
  return true;
}

void Book::ExpireLocked(const Time& now) {
  for (auto it = reqs_.begin(); it != reqs_.end();) {
    Request& r = it->second;
    const int64_t age = Time::DiffNanos(now, r.at);
    if (r.status == RequestStatus::kPending && age > kPendingLifetimeSec * kNanosPerSec) {
      r.status = RequestStatus::kExpired;
    }
    it = age > kRetentionSec * kNanosPerSec ? reqs_.erase(it) : std::next(it);
  }
}

void Book::Add(const Request& request) {
  std::function<void()> on_change;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(request.at);
    size_t pending = 0;
    Request* oldest = nullptr;
    for (auto& [id, r] : reqs_) {
      if (r.status != RequestStatus::kPending) continue;
      ++pending;
      if (oldest == nullptr || r.at < oldest->at) oldest = &r;
    }
    if (pending >= kMaxPending) oldest->status = RequestStatus::kExpired;
    reqs_.insert_or_assign(request.id, request);
    on_change = OnChangeLocked();
  }
  if (on_change) on_change();
}

std::optional<Request> Book::Get(std::string_view id, const Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  ExpireLocked(now);
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return std::nullopt;
  return it->second;
}

Status Book::Decide(std::string_view id, bool allow, const Time& now, Request* request) {
  std::function<void()> on_change;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(now);
    auto it = reqs_.find(id);
    if (it == reqs_.end()) {
      *request = Request();
      return ErrNoSuchRequest;
    }
    Request& r = it->second;
    if (r.status != RequestStatus::kPending) {
      *request = r;
      return Status::Error("request is " + std::string(StatusText(r.status)));
    }
    r.status = allow ? RequestStatus::kApproved : RequestStatus::kDenied;
    *request = r;
    on_change = OnChangeLocked();
  }
  if (on_change) on_change();
  return Status::OK();
}

std::vector<Request> Book::Pending(const Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  ExpireLocked(now);
  std::vector<Request> out;
  for (const auto& [id, r] : reqs_) {
    if (r.status == RequestStatus::kPending) out.push_back(r);
  }
  return out;
}

}  // namespace quillora::pair
