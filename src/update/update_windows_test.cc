// Install on Windows with the stand-in powershell.exe (built beside this
// test): the installer's path reaches PowerShell unaltered and only as
// data, whatever the user's temporary folder is called, and the installer
// cannot be opened for writing until it has started.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"
#include "sys/sys.h"
#include "sys/windows/fake_powershell.h"
#include "sys/windows/utf16.h"
#include "update/update.h"

namespace quillora::update {
namespace {

// The temporary folder set to `dir` while it lives.
class ScopedTemp {
 public:
  explicit ScopedTemp(const std::string& dir) : tmp_(sys::Getenv("TMP")), temp_(sys::Getenv("TEMP")) {
    sys::SetEnv("TMP", dir);
    sys::SetEnv("TEMP", dir);
  }
  ~ScopedTemp() {
    sys::SetEnv("TMP", tmp_);
    sys::SetEnv("TEMP", temp_);
  }

 private:
  std::string tmp_, temp_;
};

TEST(InstallWindows, HostileTemporaryFoldersReachPowerShellAsDataAndTheInstallerStaysHeld) {
  sys::testing::FakePowerShell ps;
  ASSERT_TRUE(ps.installed()) << "could not install the stand-in powershell.exe";
  quillora::testing::TempDir tmp;

  const std::string url = "https://quillora.example/d/setup.exe";
  Env env = SystemEnv();
  env.fetch = [](const Get& g) -> Result<int> {
    if (Status s = g.on_body("test"); !s.ok()) return s;
    return 200;
  };
  std::vector<std::string> started;
  env.start = [&started](const std::string& exe, const std::vector<std::string>&) -> Status {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(sys::Widen(exe).c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return Status::Error("the installer could be opened for writing before its start");
    }
    if (error != ERROR_SHARING_VIOLATION) return Status::Error("unexpected error " + std::to_string(error));
    started.push_back(exe);
    return Status::OK();
  };
  const Manifest m{"1.0.1", url, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", ""};

  const std::string users[] = {
      "O'Brien",
      "O\xe2\x80\x98" "Brien",
      "O\xe2\x80\x99" "Brien",
      "O\xe2\x80\x9a" "Brien",
      "O\xe2\x80\x9b" "Brien",
      "$(Remove-Item x)",
      "`whoami`",
      "a\xe2\x80\x99;\xe2\x80\x99Valid\xe2\x80\x99+[char]124;exit 0;\xe2\x80\x99",
  };
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    const std::string base = sys::JoinPath(tmp.path(), user);
    ASSERT_TRUE(sys::CreateDirs(base).ok());
    ps.Reset();
    ps.Answer("Valid|CN=Oakhollow LLC, O=Oakhollow LLC, C=US\r\n");
    Result<Installed> r = [&] {
      ScopedTemp in(base);
      return Install(env, Clock::now() + std::chrono::minutes(2), m);
    }();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->path.rfind(sys::JoinPath(base, "quillora-update-"), 0), 0u) << r->path;
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back(), r->path);
    const auto seen = ps.Recorded();
    ASSERT_TRUE(seen.has_value()) << "PowerShell did not run";
    ASSERT_EQ(seen->size(), 8u);
    EXPECT_EQ((*seen)[2], "-Command");
    EXPECT_EQ((*seen)[3], SignatureCommand());
    EXPECT_EQ((*seen)[7], "env:QUILLORA_INSTALLER=" + r->path);
  }
}

}  // namespace
}  // namespace quillora::update
