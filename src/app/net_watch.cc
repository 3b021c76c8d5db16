/*
 * Keeps the latest answer of the network query as two maps keyed by address, and answers reads
 * from them under a short lock. Loop and MakePrivate both go through Refresh, so new maps are
 * published in one place. Until a query succeeds, and again after one fails, no address counts as
 * Public, while names survive a failure.
 */
#include "app/net_watch.h"

#include <utility>

namespace quillora::app {

NetWatch::NetWatch(Query query, Switch to_private)
    : query_(std::move(query)),
      to_private_(std::move(to_private)),
      pub_(std::make_shared<const std::map<std::string, bool>>()),
      names_(std::make_shared<const std::map<std::string, std::string>>()) {}

void NetWatch::Loop(const std::function<bool(std::chrono::milliseconds)>& wait_for_stop) {
  Refresh();
  while (!wait_for_stop(kNetRefreshEvery)) Refresh();
}

void NetWatch::Refresh() {
  // The query can take up to 20 seconds: never under the lock.
  Result<sys::NetProfiles> got = query_();
  std::lock_guard<std::mutex> lock(mu_);
  if (!got.ok()) {
    known_ = false;
    return;
  }
  pub_ = std::make_shared<const std::map<std::string, bool>>(std::move(got->pub));
  names_ = std::make_shared<const std::map<std::string, std::string>>(std::move(got->names));
  known_ = true;
}

bool NetWatch::IsPublic(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!known_) return false;
  const auto it = pub_->find(ip);
  return it != pub_->end() && it->second;
}

std::string NetWatch::Name(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = names_->find(ip);
  return it == names_->end() ? std::string() : it->second;
}

Status NetWatch::MakePrivate(const std::string& ip) {
  if (Status s = to_private_(ip); !s.ok()) return s;
  Refresh();
  // After a failed refresh IsPublic is false, so only a successful query can bring this error.
  if (IsPublic(ip)) return Status::Error("Windows still lists this network as Public");
  return Status::OK();
}

}  // namespace quillora::app
