// Test support (Windows): puts the stand-in powershell.exe (built beside
// the test program as fake_powershell.exe) where PowerShellPath() points,
// and reads what it recorded. See testdata/fake_powershell.cc.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/child_process.h"
#include "sys/sys.h"
#include "sys/windows/utf16.h"

namespace quillora::sys::testing {

// The system folder: every PowerShell run starts in it.
inline std::string SystemFolder() {
  wchar_t dir[MAX_PATH];
  return Narrow(std::wstring(dir, GetSystemDirectoryW(dir, MAX_PATH)));
}

class FakePowerShell {
 public:
  FakePowerShell() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring source(self, n);
    source = source.substr(0, source.find_last_of(L'\\') + 1) + L"fake_powershell.exe";
    target_ = Widen(*PowerShellPath());
    for (size_t at = target_.find(L'\\', 3); at != std::wstring::npos; at = target_.find(L'\\', at + 1)) {
      CreateDirectoryW(target_.substr(0, at).c_str(), nullptr);
    }
    installed_ = CopyFileW(source.c_str(), target_.c_str(), FALSE);
    record_ = JoinPath(TempDir(), "quillora-fake-ps-" + std::to_string(GetCurrentProcessId()) + ".rec");
    Set("QUILLORA_FAKE_PS_RECORD", record_);
    Reset();
  }
  ~FakePowerShell() {
    Reset();
    SetEnv("QUILLORA_FAKE_PS_RECORD", "");
    DeleteFileW(target_.c_str());
    DeleteFileW(Widen(record_).c_str());
  }
  FakePowerShell(const FakePowerShell&) = delete;
  FakePowerShell& operator=(const FakePowerShell&) = delete;

  bool installed() const { return installed_; }
  // Takes PowerShell away, as on a PC without it.
  void Remove() { DeleteFileW(target_.c_str()); }

  // What the next run prints, how long it sleeps and how it exits.
  void Answer(const std::string& out, int exit_code = 0, const std::string& err = "", int sleep_ms = 0) {
    Set("QUILLORA_FAKE_PS_OUT", out);
    Set("QUILLORA_FAKE_PS_ERR", err);
    Set("QUILLORA_FAKE_PS_EXIT", std::to_string(exit_code));
    Set("QUILLORA_FAKE_PS_SLEEP_MS", sleep_ms ? std::to_string(sleep_ms) : "");
  }
  void Reset() {
    Answer("");
    DeleteFileW(Widen(record_).c_str());
  }

  // The last run's arguments, then "console=...", "show=...", "cwd=..."
  // and an "env:NAME=value" for each $env:NAME in the arguments.
  std::optional<std::vector<std::string>> Recorded() const {
    Result<std::string> read = ReadFile(record_);
    if (!read.ok()) return std::nullopt;
    const std::string& text = *read;
    std::vector<std::string> items;
    size_t pos = 0;
    for (size_t end; (end = text.find('\0', pos)) != std::string::npos; pos = end + 1) {
      items.push_back(text.substr(pos, end - pos));
    }
    return items;
  }

 private:
  static void Set(const std::string& name, const std::string& value) { SetEnv(name, value); }

  std::wstring target_;
  std::string record_;
  bool installed_ = false;
};

// A fixture for the code that runs PowerShell: the stand-in is in place
// before each test.
class FakePowerShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ps_.installed()) << "could not install the stand-in powershell.exe"; }

  // The last run was `command`, hidden and without a console, in the system
  // folder; `env` are the "env:NAME=value" entries it must have recorded.
  void ExpectRan(const std::string& command, const std::vector<std::string>& env = {}) {
    const auto seen = ps_.Recorded();
    ASSERT_TRUE(seen.has_value()) << "PowerShell did not run";
    std::vector<std::string> want{"-NoProfile", "-NonInteractive", "-Command", command, "console=none", "show=hide",
                                  "cwd=" + SystemFolder()};
    want.insert(want.end(), env.begin(), env.end());
    EXPECT_EQ(*seen, want);
  }

  FakePowerShell ps_;
};

}  // namespace quillora::sys::testing
