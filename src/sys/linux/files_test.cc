// The Linux file layer: what a save does with whatever is in its way, and
// which data folders it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "sys/linux/test_support.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr uid_t kOtherUser = 65534;  // nobody

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// ---- The temporary file of a save ---------------------------------------------

struct InTheWay {
  const char* name;
  // Puts something at `tmp`; `elsewhere` is a folder beside the data.
  std::function<void(const std::string& tmp, const std::string& elsewhere)> place;
  bool saves;
};

class SaveTemporaryFile : public ::testing::TestWithParam<InTheWay> {};

TEST_P(SaveTemporaryFile, IsCreatedNewAndNeverThroughALink) {
  TempFolder data, other;
  const std::string path = data / "config.json";
  const std::string victim = other / "victim";
  Put(victim, "not yours");
  Put(path, "old");
  GetParam().place(path + ".tmp", other.path());

  const Status s = WriteFileAtomic(path, "new");
  EXPECT_EQ(s.ok(), GetParam().saves) << s.message();
  EXPECT_EQ(Slurp(path), GetParam().saves ? "new" : "old");
  // Nothing outside the data folder is written or created.
  EXPECT_EQ(Slurp(victim), "not yours");
  EXPECT_FALSE(fs::exists(other / "made"));
  if (GetParam().saves) {
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
  } else {
    EXPECT_NE(s.message().find("remove the leftover"), std::string::npos) << s.message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveTemporaryFile,
    ::testing::Values(
        InTheWay{"Nothing", [](const std::string&, const std::string&) {}, true},
        InTheWay{"LeftoverOfACrash", [](const std::string& tmp, const std::string&) { Put(tmp, "half a fi"); },
                 true},
        InTheWay{"LinkToAnotherFile",
                 [](const std::string& tmp, const std::string& other) { fs::create_symlink(other + "/victim", tmp); },
                 true},
        InTheWay{"LinkToNothingYet",
                 [](const std::string& tmp, const std::string& other) { fs::create_symlink(other + "/made", tmp); },
                 true},
        InTheWay{"LinkToAFolder",
                 [](const std::string& tmp, const std::string& other) { fs::create_directory_symlink(other, tmp); },
                 true},
        InTheWay{"AFolder", [](const std::string& tmp, const std::string&) { fs::create_directory(tmp); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The data folder ----------------------------------------------------------------

struct Folder {
  const char* name;
  // Makes the folder to check in `base` and returns its path.
  std::function<std::string(const std::string& base)> make;
  const char* refusal;  // a part of the error; null when accepted
};

std::string Made(const std::string& base, mode_t mode, uid_t owner = ::geteuid()) {
  const std::string dir = base + "/QuilloraPC";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), mode);
  if (owner != ::geteuid() && ::chown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0) return "";
  return dir;
}

std::string LinkTo(const std::string& base, const std::string& target, uid_t owner = ::geteuid()) {
  const std::string link = base + "/link";
  fs::create_directory_symlink(target, link);
  if (owner != ::geteuid() && ::lchown(link.c_str(), owner, static_cast<gid_t>(-1)) != 0) return "";
  return link;
}

class DataFolder : public ::testing::TestWithParam<Folder> {};

TEST_P(DataFolder, IsRefusedWhenSomeoneElseCouldChangeIt) {
  TempFolder base;
  const std::string dir = GetParam().make(base.path());
  if (dir.empty()) GTEST_SKIP() << "giving a folder to another user needs root";
  const Status s = CheckPrivateFolder(dir);
  if (GetParam().refusal == nullptr) {
    EXPECT_TRUE(s.ok()) << s.message();
    return;
  }
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(GetParam().refusal), std::string::npos) << s.message();
  EXPECT_NE(s.message().find(dir), std::string::npos) << s.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFolder,
    ::testing::Values(
        Folder{"OwnPrivate", [](const std::string& b) { return Made(b, 0700); }, nullptr},
        Folder{"OwnReadableByAll", [](const std::string& b) { return Made(b, 0755); }, nullptr},
        Folder{"GroupMayWrite", [](const std::string& b) { return Made(b, 0770); },
               "can be changed by other users (permissions 0770)"},
        Folder{"OthersMayWrite", [](const std::string& b) { return Made(b, 0703); },
               "can be changed by other users (permissions 0703)"},
        Folder{"SharedLikeTmp", [](const std::string& b) { return Made(b, 01777); },
               "can be changed by other users (permissions 1777)"},
        Folder{"AnotherUsers", [](const std::string& b) { return Made(b, 0700, kOtherUser); },
               "belongs to another user"},
        Folder{"OwnLinkToOwnFolder", [](const std::string& b) { return LinkTo(b, Made(b, 0700)); }, nullptr},
        Folder{"OwnLinkToAnotherUsersFolder",
               [](const std::string& b) { return LinkTo(b, Made(b, 0700, kOtherUser)); }, "belongs to another user"},
        Folder{"AnotherUsersLinkToOwnFolder",
               [](const std::string& b) { return LinkTo(b, Made(b, 0700), kOtherUser); },
               "is a link that belongs to another user"},
        Folder{"AFile",
               [](const std::string& b) {
                 Put(b + "/QuilloraPC", "");
                 return b + "/QuilloraPC";
               },
               "is not a folder"},
        Folder{"Missing", [](const std::string& b) { return b + "/QuilloraPC"; }, "No such file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillora::sys
