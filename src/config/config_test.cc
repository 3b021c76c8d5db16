#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/testing.h"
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
