#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "base/testing.h"
#include "sys/fault_files.h"
#include "sys/sys.h"

namespace quillora::config {
namespace {

using quillora::testing::Exists;
using quillora::testing::ReadAll;
using quillora::testing::TempDir;
using quillora::testing::WriteAll;

Phone NamedPhone(const std::string& id, const std::string& name) {
  Phone p;
  p.id = id;
  p.name = name;
  p.key = "k";
  return p;
}

Store::Loaded MustLoad(const std::string& dir) {
  Result<Store::Loaded> r = Store::Load(dir);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

TEST(ConfigStore, NewFileIsWrittenByteForByte) {
  TempDir dir;
  Store::Loaded l = MustLoad(dir.path());
  EXPECT_TRUE(l.fresh);
  std::string text = ReadAll(dir.file("config.json"));
  // Mask the random and time-dependent values, checking their shape.
  text = std::regex_replace(text, std::regex("\"installId\": \"[0-9a-f]{32}\""), "\"installId\": \"ID\"");
  text = std::regex_replace(text, std::regex("\"secret\": \"[0-9a-f]{64}\""), "\"secret\": \"SECRET\"");
  text = std::regex_replace(text, std::regex("\"createdAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])?Z\""),
                            "\"createdAt\": \"T\"");
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"installId\": \"ID\",\n"
            "  \"secret\": \"SECRET\",\n"
            "  \"pcKey\": \"\",\n"
            "  \"createdAt\": \"T\",\n"
            "  \"settings\": {\n"
            "    \"startWithWindows\": true,\n"
            "    \"keyDelayMs\": 0,\n"
            "    \"paused\": false,\n"
            "    \"usageCounts\": true,\n"
            "    \"sound\": false,\n"
            "    \"showToast\": true,\n"
            "    \"port\": 8790\n"
            "  },\n"
            "  \"phones\": null,\n"
            "  \"usage\": {\n"
            "    \"day\": \"\",\n"
            "    \"scans\": 0,\n"
            "    \"total\": 0\n"
            "  },\n"
            "  \"onboarded\": false,\n"
            "  \"lastUpdateCheck\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  EXPECT_FALSE(Exists(dir.file("config.json.tmp")));
}

TEST(ConfigStore, FullRecordRoundTripsExactly) {
  File f;
  f.version = 1;
  f.install_id = "0123456789abcdef0123456789abcdef";
  f.secret = "s";
  f.pc_key = "k";
  f.created_at = Time::FromUnixNanos(1700000000123400000);
  f.settings = Defaults();
  f.settings.pc_name = "Till <1> & \"2\"";
  Phone p;
  p.id = "aa";
  p.name = "Pixel";
  p.key = "key";
  p.paired_at = Time::FromUnixMillis(1700000000000);
  p.last_time = 1700000000999;
  p.scans = 3;
  f.phones.push_back(p);
  f.usage = {"2025-03-07", 2, 9};
  f.pinged = {"install"};
  f.onboarded = true;
  const std::string text = Encode(f);
  EXPECT_NE(text.find("\"createdAt\": \"2023-11-14T22:13:20.1234Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"pcName\": \"Till \\u003c1\\u003e \\u0026 \\\"2\\\"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"lastSeen\": \"0001-01-01T00:00:00Z\",\n      \"lastTime\": 1700000000999,\n      \"scans\": 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"pinged\": [\n    \"install\"\n  ],\n"), std::string::npos) << text;
  Result<File> back = Decode(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(Encode(*back), text);
}

TEST(ConfigFile, TypingMethodIsWrittenOnlyWhenNotUnicodeAndReadBack) {
  const struct {
    sys::TypingMethod method;
    const char* written;  // the member in the file; nullptr: left out
  } rows[] = {
      {sys::TypingMethod::kUnicode, nullptr},
      {sys::TypingMethod::kKeys, "\"typingMethod\": \"keys\""},
      {sys::TypingMethod::kPaste, "\"typingMethod\": \"paste\""},
  };
  for (const auto& row : rows) {
    File f;
    f.install_id = "a";
    f.settings = Defaults();
    f.settings.typing_method = row.method;
    const std::string text = Encode(f);
    EXPECT_EQ(text.find("typingMethod") != std::string::npos, row.written != nullptr) << text;
    if (row.written) {
      EXPECT_NE(text.find(row.written), std::string::npos) << text;
    }
    Result<File> back = Decode(text);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->settings.typing_method, row.method) << text;
  }
}

TEST(ConfigFile, TypingMethodReadsAsUnicodeUnlessItNamesAnother) {
  const struct {
    const char* settings;
    bool ok;
    sys::TypingMethod method;
  } rows[] = {
      {"{}", true, sys::TypingMethod::kUnicode},
      {"{\"typingMethod\":null}", true, sys::TypingMethod::kUnicode},
      {"{\"typingMethod\":\"keys\"}", true, sys::TypingMethod::kKeys},
      {"{\"TypingMethod\":\"paste\"}", true, sys::TypingMethod::kPaste},
      {"{\"typingMethod\":\"unicode\"}", true, sys::TypingMethod::kUnicode},
      // A method a later version knows: the default, not a broken file.
      {"{\"typingMethod\":\"voice\"}", true, sys::TypingMethod::kUnicode},
      {"{\"typingMethod\":\"Keys\"}", true, sys::TypingMethod::kUnicode},
      {"{\"typingMethod\":2}", false, sys::TypingMethod::kUnicode},
  };
  for (const auto& row : rows) {
    Result<File> f = Decode(std::string("{\"installId\":\"a\",\"settings\":") + row.settings + "}");
    ASSERT_EQ(f.ok(), row.ok) << row.settings;
    if (f.ok()) {
      EXPECT_EQ(f->settings.typing_method, row.method) << row.settings;
    }
  }
}

struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  bool fresh;
  bool broken;  // set aside as config.json.broken
};

class ConfigLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoad, MakesNewConfigurationOnlyWhenItMust) {
  const LoadCase& c = GetParam();
  TempDir dir;
  if (c.content) WriteAll(dir.file("config.json"), c.content);
  Store::Loaded l = MustLoad(dir.path());
  EXPECT_EQ(l.fresh, c.fresh);
  EXPECT_EQ(Exists(dir.file("config.json.broken")), c.broken);
  if (c.broken) {
    EXPECT_EQ(ReadAll(dir.file("config.json.broken")), c.content);
  }
  const File f = l.store->Get();
  if (c.fresh) {
    EXPECT_EQ(f.install_id.size(), 32u);
    EXPECT_EQ(f.secret.size(), 64u);
  } else {
    EXPECT_EQ(f.install_id, "a");  // kept, with its secret or a new one
    EXPECT_TRUE(f.secret == "s" || f.secret.size() == 64u) << f.secret;
  }
  EXPECT_EQ(f.settings.port, 8790);
  // What is on disk is what Get shows.
  EXPECT_EQ(ReadAll(dir.file("config.json")), Encode(f));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoad,
    ::testing::Values(LoadCase{"missing", nullptr, true, false}, LoadCase{"empty_object", "{}", true, false},
                      LoadCase{"not_json", "{\"version\": 1,", true, true},
                      LoadCase{"array", "[1,2]", true, true},
                      LoadCase{"wrong_type", "{\"installId\": 5}", true, true},
                      LoadCase{"fraction_for_integer", "{\"installId\":\"a\",\"settings\":{\"port\":8790.5}}", true, true},
                      LoadCase{"bad_time", "{\"installId\":\"a\",\"createdAt\":\"yesterday\"}", true, true},
                      LoadCase{"port_zero", "{\"installId\":\"a\",\"secret\":\"s\",\"settings\":{\"port\":0}}", false, false},
                      LoadCase{"empty_secret", "{\"installId\":\"a\",\"secret\":\"\"}", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigStore, DecodedFileKeepsZeroValuesAndDropsUnknownMembers) {
  TempDir dir;
  WriteAll(dir.file("config.json"),
           R"({"installId":"abc","secret":"","phones":[{"id":"p1","key":"k"}],"extra":{"x":1},"PCKEY":"upper"})");
  Store::Loaded l = MustLoad(dir.path());
  EXPECT_FALSE(l.fresh);
  const File f = l.store->Get();
  EXPECT_EQ(f.install_id, "abc");
  EXPECT_EQ(f.secret.size(), 64u);  // refilled
  EXPECT_EQ(f.pc_key, "upper");     // names match without regard to case
  ASSERT_EQ(f.phones.size(), 1u);
  EXPECT_EQ(f.phones[0].id, "p1");
  // No "settings": zero values, not the defaults; only the port is filled.
  EXPECT_FALSE(f.settings.start_with_windows);
  EXPECT_FALSE(f.settings.usage_counts);
  EXPECT_FALSE(f.settings.show_toast);
  EXPECT_EQ(f.settings.port, 8790);
  const std::string text = ReadAll(dir.file("config.json"));
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"port\": 8790"), std::string::npos);
}

TEST(ConfigStore, EmptiedPhoneListIsWrittenAsEmptyArray) {
  TempDir dir;
  Store::Loaded l = MustLoad(dir.path());
  ASSERT_TRUE(l.store->Update([](File& f) { f.phones.push_back(NamedPhone("p", "n")); }).ok());
  ASSERT_TRUE(l.store->Update([](File& f) { f.phones.clear(); }).ok());
  EXPECT_NE(ReadAll(dir.file("config.json")).find("\"phones\": [],"), std::string::npos);
}

TEST(ConfigStore, GetReturnsAPrivateCopy) {
  TempDir dir;
  Store::Loaded l = MustLoad(dir.path());
  ASSERT_TRUE(l.store->Update([](File& f) { f.phones.push_back(NamedPhone("p", "n")); }).ok());
  const std::string before = ReadAll(dir.file("config.json"));
  File copy = l.store->Get();
  copy.phones[0].name = "changed";
  copy.phones.push_back(NamedPhone("q", "m"));
  copy.pinged.push_back("x");
  const File again = l.store->Get();
  ASSERT_EQ(again.phones.size(), 1u);
  EXPECT_EQ(again.phones[0].name, "n");
  EXPECT_TRUE(again.pinged.empty());
  EXPECT_EQ(ReadAll(dir.file("config.json")), before);
}

TEST(ConfigStore, FailedSaveKeepsChangeInMemoryAndSavesLater) {
  TempDir dir;
  Store::Loaded l = MustLoad(dir.path());
  // A folder where the temporary file must go makes every save fail, even
  // for a user whom permissions do not stop.
  std::filesystem::create_directory(dir.file("config.json.tmp"));
  EXPECT_FALSE(l.store->Update([](File& f) { f.settings.paused = true; }).ok());
  EXPECT_TRUE(l.store->Get().settings.paused);
  EXPECT_NE(ReadAll(dir.file("config.json")).find("\"paused\": false"), std::string::npos);
  std::filesystem::remove(dir.file("config.json.tmp"));
  EXPECT_TRUE(l.store->Update([](File& f) { f.settings.key_delay_ms = 15; }).ok());
  const std::string text = ReadAll(dir.file("config.json"));
  EXPECT_NE(text.find("\"paused\": true"), std::string::npos);
  EXPECT_NE(text.find("\"keyDelayMs\": 15"), std::string::npos);
}

// A real file writer that counts its writes, can hold the next one until
// released and can fail chosen writes.
class ProbeWriter {
 public:
  Store::Writer writer() {
    return [this](const std::string& path, const std::string& text) { return write(path, text); };
  }
  // The next write waits in the writer until Release().
  void HoldNext() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_next_ = true;
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Write number `n` (counting from 1, the load's included) fails.
  void FailWrite(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = n;
  }
  int writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // The text of the last write that reached the disk. (Reading the file
  // itself while others save would make their renames fail on Windows.)
  std::string saved() const {
    std::lock_guard<std::mutex> lock(mu_);
    return saved_;
  }

 private:
  Status write(const std::string& path, const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    const int n = ++writes_;
    if (hold_next_) {
      hold_next_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    if (n == fail_) return Status::Error("write refused");
    Status s = sys::WriteFileAtomic(path, text);
    if (s.ok()) saved_ = text;
    return s;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  int fail_ = 0;
  bool hold_next_ = false;
  bool held_ = false;
  std::string saved_;
};

std::string PhoneId(int i) { return "phone" + std::to_string(i); }

// Sets phone i's lastTime to `t`, adding the phone when it is not stored.
Status RecordTime(Store& store, int i, int64_t t) {
  return store.Update([&](File& f) {
    for (Phone& p : f.phones) {
      if (p.id == PhoneId(i)) {
        p.last_time = t;
        return;
      }
    }
    Phone p = NamedPhone(PhoneId(i), "n");
    p.last_time = t;
    f.phones.push_back(p);
  });
}

int64_t StoredTime(const File& f, int i) {
  for (const Phone& p : f.phones) {
    if (p.id == PhoneId(i)) return p.last_time;
  }
  return -1;
}

int64_t SavedTime(const std::string& text, int i) {
  Result<File> f = Decode(text);
  return f.ok() ? StoredTime(*f, i) : -2;
}

TEST(ConfigGroupCommit, EveryUpdateReturnsOnlyOnceItIsOnDisk) {
  TempDir dir;
  ProbeWriter probe;
  Result<Store::Loaded> l = Store::Load(dir.path(), probe.writer());
  ASSERT_TRUE(l.ok());
  Store& store = *l->store;
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> late{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int t = 1; t <= kRounds; t++) {
        if (!RecordTime(store, i, t).ok()) failed++;
        // Later saves only add to the file: the caller's time is there
        // when its update returns, or one of its own later times.
        if (SavedTime(probe.saved(), i) < t) late++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(late.load(), 0);
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(SavedTime(ReadAll(dir.file("config.json")), i), kRounds) << i;
  EXPECT_LE(probe.writes(), 1 + kThreads * kRounds);
}

// The writes are held so that updates pile up behind one save: they must
// all go out in the next one, and that save's result is each one's result.
struct GroupCase {
  const char* name;
  bool second_save_fails;
};

class ConfigGroupSave : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ConfigGroupSave, UpdatesThatArriveDuringASaveShareTheNextOne) {
  TempDir dir;
  ProbeWriter probe;
  Result<Store::Loaded> l = Store::Load(dir.path(), probe.writer());
  ASSERT_TRUE(l.ok());
  Store& store = *l->store;
  const std::string path = dir.file("config.json");
  if (GetParam().second_save_fails) probe.FailWrite(3);  // 1 is the load's, 2 the held one's

  probe.HoldNext();
  Status first_status = Status::Error("not returned");
  std::thread first([&] { first_status = RecordTime(store, 0, 1); });
  probe.WaitUntilHeld();

  constexpr int kFollowers = 8;
  std::atomic<int> returned{0};
  std::vector<Status> statuses(kFollowers, Status::Error("not returned"));
  std::vector<int64_t> on_disk(kFollowers, -3);
  std::vector<std::thread> followers;
  for (int i = 1; i <= kFollowers; i++) {
    followers.emplace_back([&, i] {
      statuses[i - 1] = RecordTime(store, i, 1);
      on_disk[i - 1] = SavedTime(probe.saved(), i);
      returned++;
    });
  }
  // Every follower's change is in memory (Get does not wait for saves)...
  for (bool all = false; !all; std::this_thread::yield()) {
    const File now = store.Get();
    all = true;
    for (int i = 1; i <= kFollowers; i++) all = all && StoredTime(now, i) == 1;
  }
  // ...none has returned and none is on disk while the first save is held.
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(SavedTime(ReadAll(path), 1), -1);
  probe.Release();
  first.join();
  for (std::thread& t : followers) t.join();

  EXPECT_TRUE(first_status.ok());
  EXPECT_EQ(probe.writes(), 3) << "the followers share one save";
  for (int i = 0; i < kFollowers; i++) {
    if (GetParam().second_save_fails) {
      EXPECT_EQ(statuses[i].message(), "write refused") << i;
    } else {
      EXPECT_TRUE(statuses[i].ok()) << i;
      EXPECT_EQ(on_disk[i], 1) << i;
    }
  }
  // A failed group's changes stay in memory and go out with the next save.
  ASSERT_TRUE(store.Update([](File& f) { f.onboarded = true; }).ok());
  for (int i = 0; i <= kFollowers; i++) EXPECT_EQ(SavedTime(ReadAll(path), i), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigGroupSave,
                         ::testing::Values(GroupCase{"SavedTogether", false}, GroupCase{"FailedTogether", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller that must not wait learns of its save by a call: after the save
// that holds its change, with that save's result. From that call an Update
// is refused, not left waiting for itself; a store destroyed with changes
// waiting still saves them and makes its calls.
TEST(ConfigUpdateThen, CallsBackOnceTheChangeIsOnDisk) {
  TempDir dir;
  const std::string path = dir.file("config.json");
  Result<Store::Loaded> l = Store::Load(dir.path());
  ASSERT_TRUE(l.ok());
  std::promise<std::pair<Status, int64_t>> first;
  Status nested = Status::OK();
  l->store->UpdateThen([](File& f) { f.phones.push_back(NamedPhone(PhoneId(1), "n")); },
                       [&](Status s) {
                         nested = l->store->Update([](File& f) { f.onboarded = true; });
                         first.set_value({s, SavedTime(ReadAll(path), 1)});
                       });
  auto [status, on_disk] = first.get_future().get();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(on_disk, 0) << "the phone is in the file when the call comes";
  EXPECT_EQ(nested.message(), "config: an update cannot wait for a save from where saves are written");

  std::atomic<int> calls{0};
  for (int i = 2; i <= 4; i++) {
    l->store->UpdateThen([i](File& f) { f.phones.push_back(NamedPhone(PhoneId(i), "n")); },
                         [&](Status s) { calls += s.ok() ? 1 : 100; });
  }
  l->store.reset();
  EXPECT_EQ(calls.load(), 3);
  for (int i = 1; i <= 4; i++) EXPECT_EQ(SavedTime(ReadAll(path), i), 0) << i;
}

// A power cut at any step of a save, however it leaves the disk, leaves
// the file as it was or as the save wrote it, and a change whose save
// succeeded is in it. The next start loads it and can save again (past the
// temporary file a cut may leave).
TEST(ConfigPowerCut, LeavesTheOldFileOrTheNewOne) {
  TempDir dir;
  const std::string path = dir.file("config.json");
  std::string before, after;
  const auto prepare = [&] {
    Store::Loaded l = MustLoad(dir.path());
    ASSERT_TRUE(RecordTime(*l.store, 1, 100).ok());
    before = ReadAll(path);
  };
  const auto save = [&](sys::FaultFiles& files) {
    after.clear();
    Result<Store::Loaded> l = Store::Load(dir.path(), [&files](const std::string& p, const std::string& text) {
      return sys::WriteFileAtomic(files, p, text);
    });
    if (!l.ok()) return l.status();
    const Status s = RecordTime(*l->store, 1, 200);
    after = Encode(l->store->Get());
    return s;
  };
  int cuts = 0, old_kept = 0;
  const auto check = [&](bool saved, const std::string& where) {
    cuts++;
    const std::string text = ReadAll(path);
    const bool is_new = !after.empty() && text == after;
    if (saved) {
      EXPECT_TRUE(is_new) << where << ": the answered time is lost";
    } else {
      EXPECT_TRUE(text == before || is_new) << where << ": " << text.size() << " bytes\n" << text;
    }
    if (text == before) old_kept++;
    Result<Store::Loaded> again = Store::Load(dir.path());
    ASSERT_TRUE(again.ok()) << where << ": " << again.status().message();
    EXPECT_FALSE(again->fresh) << where;
    EXPECT_EQ(StoredTime(again->store->Get(), 1), is_new ? 200 : 100) << where;
  };
  sys::ForEveryPowerCut(dir.path(), prepare, save, check);
  EXPECT_GT(cuts, 20);
  EXPECT_GT(old_kept, 0);
}

TEST(ConfigStore, LoadFailsWhenSaveFails) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("config.json.tmp"));
  EXPECT_FALSE(Store::Load(dir.path()).ok());
}

TEST(ConfigStore, UnreadableExistingFileIsRefusedAndKept) {
  TempDir dir;
  // A folder in the file's place cannot be read as a file by anyone.
  std::filesystem::create_directory(dir.file("config.json"));
  Result<Store::Loaded> r = Store::Load(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.status().message().empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("config.json")));
  EXPECT_FALSE(Exists(dir.file("config.json.broken")));
}

TEST(ConfigStore, FolderThatCannotBeCreatedIsAnError) {
  TempDir dir;
  WriteAll(dir.file("plain"), "x");
  EXPECT_FALSE(Store::Load(dir.file("plain") + "/sub").ok());
}

TEST(ConfigDir, FollowsEnvironment) {
  // Only the first rule can be checked without touching the user's folders.
  const std::string old = sys::Getenv("QUILLORA_DATA");
  sys::SetEnv("QUILLORA_DATA", "/some/where");
  EXPECT_EQ(Dir(), "/some/where");
  sys::SetEnv("QUILLORA_DATA", "");
  sys::SetEnv("APPDATA", "/roaming");
  EXPECT_EQ(Dir(), sys::JoinPath("/roaming", "QuilloraPC"));
  sys::SetEnv("QUILLORA_DATA", old);
}

}  // namespace
}  // namespace quillora::config
