// The network watch: which local addresses sit on Public networks and
// under which names, refreshed every five minutes, and the switch of a
// network to Private with a check afterwards.
//
// Thread safety: every operation may be called from any thread. The query
// and the switch run without the lock; the lock only swaps or reads the
// maps, which are replaced whole and never changed once published.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "sys/net_profiles.h"

namespace quillora::app {

inline constexpr std::chrono::minutes kNetRefreshEvery{5};

class NetWatch {
 public:
  using Query = std::function<Result<sys::NetProfiles>()>;
  using Switch = std::function<Status(const std::string& ip)>;

  // The system's query and switch by default.
  NetWatch(Query query = sys::NetCategories, Switch to_private = sys::MakePrivate);

  // Refreshes at once, then every kNetRefreshEvery, until `wait_for_stop`
  // (which waits at most its argument and tells whether to stop) says so.
  void Loop(const std::function<bool(std::chrono::milliseconds)>& wait_for_stop);

  // Runs the query. Success publishes the new maps and marks them known;
  // failure marks them unknown and keeps the old maps.
  void Refresh();

  // True only when the last query succeeded and found `ip` Public.
  bool IsPublic(const std::string& ip) const;
  // The network name of `ip` from the last successful query; "" when none.
  std::string Name(const std::string& ip) const;

  // Switches the network of `ip` to Private, then refreshes at once. Errors:
  // the switch's, or "Windows still lists this network as Public". A
  // refresh that fails afterwards is not an error.
  Status MakePrivate(const std::string& ip);

 private:
  Query query_;
  Switch to_private_;
  mutable std::mutex mu_;  // guards pub_, names_ and known_
  std::shared_ptr<const std::map<std::string, bool>> pub_;
  std::shared_ptr<const std::map<std::string, std::string>> names_;
  bool known_ = false;
};

}  // namespace quillora::app
