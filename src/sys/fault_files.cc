/*
 * Puts save code through simulated power cuts by running it on real files while recording how many
 * bytes of each file, and which names in the folder, have been synced. An operation first passes
 * Step, which refuses it once the allowed number is used up, and the model changes only after the
 * real operation succeeds. CutPower then rebuilds the folder from that model, and ForEveryPowerCut
 * repeats the run with the failure one step later each time. A separate layer blocks the first
 * file creation so that a test can act while a save is under way.
 */
#include "sys/fault_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

namespace quillora::sys {

namespace fs = std::filesystem;

// Refers to its node by index, since nodes_ may move its elements when another file is made. The
// owner must outlive it.
class FaultFiles::File final : public WritableFile {
 public:
  File(FaultFiles* owner, size_t node, std::unique_ptr<WritableFile> real)
      : owner_(owner), node_(node), real_(std::move(real)) {}
  Status Append(const std::string& data) override {
    if (Status s = owner_->Step(); !s.ok()) return s;
    if (Status s = real_->Append(data); !s.ok()) return s;
    owner_->nodes_[node_].data += data;
    return Status::OK();
  }
  Status Sync() override {
    if (Status s = owner_->Step(); !s.ok()) return s;
    if (Status s = real_->Sync(); !s.ok()) return s;
    // Covers everything appended so far, but not the file's name, which waits for SyncFolderOf.
    owner_->nodes_[node_].synced = owner_->nodes_[node_].data.size();
    return Status::OK();
  }
  Status Close() override {
    if (Status s = owner_->Step(); !s.ok()) return s;
    return real_->Close();
  }

 private:
  FaultFiles* owner_;
  size_t node_;
  std::unique_ptr<WritableFile> real_;
};

namespace {

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Files already present count as fully synced under their names, so a cut before any operation
// gives them back unchanged.
FaultFiles::FaultFiles(std::string dir) : dir_(std::move(dir)) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    const std::string data = ReadWhole(e.path());
    nodes_.push_back(Node{data, data.size()});
    names_[e.path().filename().string()] = nodes_.size() - 1;
  }
  synced_names_ = names_;
}

FaultFiles::~FaultFiles() = default;

// Counts on from the steps already done: after 3 steps, PowerFailsAfter(2) lets the 4th and 5th
// through and refuses the 6th.
void FaultFiles::PowerFailsAfter(int steps) { fail_after_ = steps_ + steps; }

Status FaultFiles::Step() {
  // A refused operation is not counted, so steps_ stays at the limit and later operations fail
  // too, until CutPower resets it.
  if (fail_after_ >= 0 && steps_ >= fail_after_) {
    power_failed_ = true;
    return Status::Error("the power is gone");
  }
  steps_++;
  return Status::OK();
}

std::string FaultFiles::NameOf(const std::string& path) const {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Works on the live names and, during a cut, on a copy of the synced ones. A rename carries the
// node over and replaces whatever `to` named before.
void FaultFiles::Apply(const Change& c, Names* names) {
  if (c.from.empty()) {
    (*names)[c.to] = c.node;
    return;
  }
  const auto it = names->find(c.from);
  if (it == names->end()) return;
  const size_t node = it->second;
  names->erase(it);
  (*names)[c.to] = node;
}

Result<std::unique_ptr<WritableFile>> FaultFiles::NewFile(const std::string& path) {
  if (Status s = Step(); !s.ok()) return s;
  Result<std::unique_ptr<WritableFile>> real = SystemFiles().NewFile(path);
  if (!real.ok()) return real.status();
  // A reused name gets a fresh node, so the old contents are still there if a cut drops this
  // creation.
  nodes_.push_back(Node{});
  const Change c{"", NameOf(path), nodes_.size() - 1};
  Apply(c, &names_);
  journal_.push_back(c);
  return std::unique_ptr<WritableFile>(new File(this, c.node, std::move(real).value()));
}

Status FaultFiles::Rename(const std::string& from, const std::string& to) {
  if (Status s = Step(); !s.ok()) return s;
  if (Status s = SystemFiles().Rename(from, to); !s.ok()) return s;
  const Change c{NameOf(from), NameOf(to), 0};
  Apply(c, &names_);
  journal_.push_back(c);
  return Status::OK();
}

Status FaultFiles::SyncFolderOf(const std::string& path) {
  if (Status s = Step(); !s.ok()) return s;
  if (Status s = SystemFiles().SyncFolderOf(path); !s.ok()) return s;
  synced_names_ = names_;
  journal_.clear();
  return Status::OK();
}

void FaultFiles::CutPower(const PowerCut& cut) {
  Names names = synced_names_;
  // Oldest first, so a rename that is kept finds the creation it depends on already applied.
  for (size_t i = 0; i < cut.kept && i < journal_.size(); i++) Apply(journal_[i], &names);
  for (Node& n : nodes_) {
    const size_t unsynced = n.data.size() - n.synced;
    // With 10 bytes written and 4 of them synced, 7 remain when half is kept and 4 when it is not.
    n.data.resize(n.synced + (cut.half_data ? unsynced / 2 : 0));
    n.synced = n.data.size();
  }
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    if (e.is_regular_file()) fs::remove(e.path());
  }
  for (const auto& [name, node] : names) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << nodes_[node].data;
  }
  names_ = synced_names_ = names;
  journal_.clear();
  fail_after_ = -1;
  power_failed_ = false;
}

Result<std::unique_ptr<WritableFile>> HeldFiles::NewFile(const std::string& path) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (made_++ == 0) {
      held_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, so other creations pass through and Release can get in while this
      // one is held.
      cv_.wait(lock, [&] { return !held_; });
    }
  }
  return SystemFiles().NewFile(path);
}

Status HeldFiles::Rename(const std::string& from, const std::string& to) { return SystemFiles().Rename(from, to); }

Status HeldFiles::SyncFolderOf(const std::string& path) { return SystemFiles().SyncFolderOf(path); }

// Call this before Release: held_ becomes true only for the first creation, so a wait begun after
// its release would not return.
void HeldFiles::WaitUntilHeld() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return held_; });
}

void HeldFiles::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = false;
  cv_.notify_all();
}

int HeldFiles::made() {
  std::lock_guard<std::mutex> lock(mu_);
  return made_;
}

// WriteFileAtomic, for example, takes 6 steps when all goes well. With 5 allowed, the folder sync
// fails and two changes are unsynced, the creation and the rename, so kept runs over 0, 1 and 2,
// for each choice of half.
void ForEveryPowerCut(const std::string& dir, const std::function<void()>& prepare,
                      const std::function<Status(FaultFiles&)>& save,
                      const std::function<void(bool saved, const std::string& where)>& check) {
  constexpr int kMostSteps = 200;
  for (int steps = 0; steps < kMostSteps; steps++) {
    bool finished = false;
    for (const bool half : {false, true}) {
      for (size_t kept = 0;; kept++) {
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        prepare();
        FaultFiles files(dir);
        files.PowerFailsAfter(steps);
        const bool saved = save(files).ok();
        // A save that uses exactly `steps` operations does not count as finished, so one more
        // round follows in which the limit is not reached.
        finished = files.steps() < steps;
        const size_t changes = files.UnsyncedFolderChanges();
        files.CutPower({kept, half});
        check(saved, "power cut after step " + std::to_string(steps) + ", " + std::to_string(kept) + " of " +
                         std::to_string(changes) + " folder changes kept, " +
                         (half ? "half the unsynced data kept" : "unsynced data lost"));
        // Tested at the end because the number of changes is known only once the save has run;
        // even with none, one cut is checked.
        if (kept >= changes) break;
      }
    }
    if (finished) return;
  }
  ADD_FAILURE() << "the save did not finish within " << kMostSteps << " steps";
}

}  // namespace quillora::sys
