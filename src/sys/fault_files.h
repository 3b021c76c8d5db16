// File layers for tests: one that can cut the power, after LevelDB's
// fault-injection environment, and one that holds a write up.
//
// FaultFiles passes every operation on to the system's files and keeps a
// model of what has reached the disk. A file's data counts from its last
// Sync; the folder's entries (creations, renames) count from its last
// SyncFolderOf. A cut rewrites the real folder as the disk would be found
// after a power cut: every file holds only its synced data (or that and
// half of the rest), and of the folder changes made since its last sync only
// the first `kept` remain, since a journal commits them in order and may
// have committed any number of them. After the cut the power is back and the
// model starts again from the folder as it is.
//
// Only files in the one folder given may be used. Not thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace quillora::sys {

// How a cut leaves the disk.
struct PowerCut {
  size_t kept = 0;         // folder changes since the folder's last sync that survive
  bool half_data = false;  // each file keeps half of its unsynced data; else none of it
};

class FaultFiles final : public Files {
 public:
  // Models the files now in `dir` as being on the disk.
  explicit FaultFiles(std::string dir);
  ~FaultFiles() override;

  // After `steps` more operations (file creations, appends, syncs, closes,
  // renames, folder syncs) every operation fails, as if the power had gone.
  void PowerFailsAfter(int steps);
  // The operations done so far.
  int steps() const { return steps_; }
  // Whether an operation was refused for want of power since the last cut.
  bool power_failed() const { return power_failed_; }
  // The folder changes a cut could keep or lose now.
  size_t UnsyncedFolderChanges() const { return journal_.size(); }
  // Rewrites the folder as the cut leaves it.
  void CutPower(const PowerCut& cut);

  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncFolderOf(const std::string& path) override;

 private:
  class File;
  struct Node {
    std::string data;
    size_t synced = 0;  // bytes of `data` on the disk
  };
  // A folder change: `from` empty names a new file `node` as `to`.
  struct Change {
    std::string from, to;
    size_t node = 0;
  };
  using Names = std::map<std::string, size_t>;  // file name -> node

  Status Step();
  std::string NameOf(const std::string& path) const;
  static void Apply(const Change& c, Names* names);

  const std::string dir_;
  std::vector<Node> nodes_;
  Names names_;          // the folder as programs see it
  Names synced_names_;   // the folder as of its last sync
  std::vector<Change> journal_;
  int steps_ = 0;
  int fail_after_ = -1;
  bool power_failed_ = false;
};

// The system's files, counting the files made and holding the first one's
// creation until released. Thread-safe.
class HeldFiles final : public Files {
 public:
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncFolderOf(const std::string& path) override;

  void WaitUntilHeld();
  void Release();
  int made();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int made_ = 0;
  bool held_ = false;
};

// Runs `save` once for every step of it at which the power can fail, and
// for each way a cut can then leave the disk: before each run `prepare`
// fills the emptied folder `dir`; after the cut `check` looks at it with
// whether `save` succeeded. Stops after the first run that `save` finishes
// before the power fails.
void ForEveryPowerCut(const std::string& dir, const std::function<void()>& prepare,
                      const std::function<Status(FaultFiles&)>& save,
                      const std::function<void(bool saved, const std::string& where)>& check);

}  // namespace quillora::sys
