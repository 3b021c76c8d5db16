// The configuration record and its store.
//
// The store keeps the program's one configuration record, File, in memory
// behind one lock and writes it whole to "config.json" in the data folder
// after every change. Everything else reads it through Get(), which hands
// out a private copy, and changes it through Update(), which runs the change
// under the lock and returns once a save that holds the change is on disk.
// The file is read once, by Load().
//
// Saves are group-committed: every accepted phone request records its time
// through Update() (the replay barrier must outlive a crash), so concurrent
// updates share one write instead of queueing for one write each. Saves
// run one at a time on the store's own thread, outside the lock (the record
// is copied under the lock and encoded and written outside it); updates
// that arrive while one runs are collected and written together by the
// next. UpdateThen() lets a caller that must not wait (the I/O thread of
// the phone API) learn of its save by a call instead. Saves never
// interleave and the file always holds a state that some update produced.
//
// Thread safety: a Store may be used from any number of threads. The lock is
// not re-entrant: a change passed to an update must not call
// the store, and should only compute. Get() never waits for a save.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "sys/sys.h"

namespace quillora::config {

inline constexpr int kDefaultPort = 8790;

// User settings. A value made with {} holds zero values; Defaults() gives
// the settings of a new configuration.
struct Settings {
  bool start_with_windows = false;  // "startWithWindows"
  int64_t key_delay_ms = 0;         // "keyDelayMs"
  bool paused = false;              // "paused"
  bool usage_counts = false;        // "usageCounts"
  bool sound = false;               // "sound"
  bool show_toast = false;          // "showToast"
  // "typingMethod": "unicode", "keys" or "paste"; left out when "unicode",
  // which a file without it reads as.
  sys::TypingMethod typing_method = sys::TypingMethod::kUnicode;
  int64_t port = 0;                 // "port", left out when 0
  std::string pc_name;              // "pcName", left out when empty
};

// One paired phone.
struct Phone {
  std::string id;         // "id": as the phone sent it when pairing
  std::string name;       // "name"
  std::string key;        // "key": the per-phone key, unpadded base64url
  Time paired_at;         // "pairedAt"
  Time last_seen;         // "lastSeen": always written, zero until used
  int64_t last_time = 0;  // "lastTime": phone's Unix ms of its last accepted request; left out when 0
  int64_t scans = 0;      // "scans": left out when 0
};

// Scan statistics.
struct Usage {
  std::string day;     // "day": local date yyyy-mm-dd that `scans` counts
  int64_t scans = 0;   // "scans"
  int64_t total = 0;   // "total"
};

// The content of config.json.
struct File {
  int64_t version = 0;        // "version"
  std::string install_id;     // "installId"
  std::string secret;         // "secret"
  std::string pc_key;         // "pcKey"
  Time created_at;            // "createdAt"
  Settings settings;          // "settings"
  std::vector<Phone> phones;  // "phones": in order of latest pairing, at most 10
  Usage usage;                // "usage"
  std::vector<std::string> pinged;  // "pinged": left out when empty
  bool onboarded = false;     // "onboarded"
  Time last_update;           // "lastUpdateCheck"

  // Whether "phones" was ever a list: a list that was never filled is
  // written as null, one that was emptied as []. The store keeps it.
  bool phones_listed = false;
};

// The default settings of a new configuration.
Settings Defaults();

// The name a typing method has in the file and the page's API, and back;
// none for a name that is none of them (letter case counts).
std::string_view TypingMethodName(sys::TypingMethod m);
std::optional<sys::TypingMethod> TypingMethodNamed(std::string_view name);

// The default data folder: $QUILLORA_DATA as it is; else $APPDATA joined
// with "QuilloraPC"; else the system's per-user configuration folder (or the
// temporary folder) joined with "QuilloraPC".
std::string Dir();

// The file's text, exactly as it is saved (two-space indentation, members in
// order, no final line break).
std::string Encode(const File& f);
// Reads config.json text. Members it does not name are ignored; names match
// without regard to letter case; a member of the wrong type is an error.
Result<File> Decode(std::string_view text);

class Store {
 public:
  struct Loaded {
    std::unique_ptr<Store> store;
    bool fresh = false;  // a new configuration was made during this load
  };

  // Writes the file's text to `path` atomically; sys::WriteFileAtomic unless
  // a test gives another (to count, hold or fail writes).
  using Writer = std::function<Status(const std::string& path, const std::string& text)>;

  // Creates `dir` (0700) and loads "config.json" from it. A missing file, a
  // file that does not decode (set aside as "config.json.broken") or one
  // without "installId" gives a new configuration. Fills port 0 with 8790
  // and an empty secret with a new one, then saves.
  // Errors: the folder cannot be created, or someone else could change it
  // (sys::CheckPrivateFolder); the file exists but cannot be read (it is
  // left as it is, so its phones are not lost); the save fails.
  static Result<Loaded> Load(const std::string& dir, Writer write = nullptr);
  // Writes the changes still waiting for a save, then ends.
  ~Store();

  // A complete copy of the current record.
  File Get() const;
  // A copy of the settings alone.
  Settings GetSettings() const;
  // A copy of the paired phone whose id is `id`; none when there is none.
  std::optional<Phone> FindPhone(std::string_view id) const;

  // Runs `change` on the stored record under the lock, at once; then, once
  // a save that includes the change has completed, calls `saved` with that
  // save's result. A save collects every change made while the one before
  // it was written, so its result is shared, a failure included. The change
  // stays in memory when the save fails and goes to disk with the next
  // successful one. Saves are written on the store's own thread, which
  // also calls `saved`: it must return soon (the next save waits for it)
  // and must not call Update.
  void UpdateThen(const std::function<void(File&)>& change, std::function<void(Status)> saved);
  // UpdateThen, the save's result given by the future: the caller may wait
  // for it after releasing its own locks. Never wait for it on the store's
  // thread (from `saved`): that save would wait for itself.
  std::future<Status> UpdateAsync(const std::function<void(File&)>& change);
  // UpdateAsync, waiting for the save. Errors: the save's; called from the
  // store's thread (from `saved`), an error, as it would wait for itself.
  Status Update(const std::function<void(File&)>& change);

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, Writer write);
  // The record as it is saved now.
  File SnapshotLocked();
  // The store's thread: writes a save whenever changes wait for one, until
  // the store is destroyed and none waits.
  void WriteLoop();

  mutable std::mutex mu_;
  const std::string path_;
  const Writer write_;
  File f_;
  std::vector<std::function<void(Status)>> unsaved_;  // the callers of changes not yet in a save
  bool ending_ = false;
  std::condition_variable wake_;
  std::thread writer_;  // last: it starts once the rest is made
};

}  // namespace quillora::config
