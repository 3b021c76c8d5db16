// Network profiles on Windows against the stand-in powershell.exe: the
// exact command texts, parsing of its output and every error.
#include <windows.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sys/child_process.h"
#include "sys/net_profiles.h"
#include "sys/windows/fake_powershell.h"

namespace quillora::sys {
namespace {

using NetProfilesWindows = testing::FakePowerShellTest;

TEST_F(NetProfilesWindows, QueryRunsTheExactCommandAndParsesStdoutOnly) {
  ps_.Answer("192.168.1.20=Public=Cafe (Wi-Fi)\r\n10.0.0.5=Private=Home (Ethernet)\r\n", 0, "ignored=Public=X");
  Result<NetProfiles> p = NetCategories();
  ASSERT_TRUE(p.ok()) << p.status().message();
  ExpectRan(NetProfilesCommand());
  EXPECT_EQ(p->pub, (std::map<std::string, bool>{{"10.0.0.5", false}, {"192.168.1.20", true}}));
  EXPECT_EQ(p->names, (std::map<std::string, std::string>{{"10.0.0.5", "Home (Ethernet)"},
                                                           {"192.168.1.20", "Cafe (Wi-Fi)"}}));
}

TEST_F(NetProfilesWindows, QueryFailsOnAnErrorStatusOrWithoutPowerShell) {
  ps_.Answer("192.168.1.20=Public=Cafe", 1);
  EXPECT_EQ(NetCategories().status().message(), "powershell.exe exited with status 1");
  ps_.Remove();
  EXPECT_EQ(NetCategories().status().message().rfind("cannot start " + *PowerShellPath() + ": ", 0), 0u);
}

TEST_F(NetProfilesWindows, QueryIsKilledAfterTwentySeconds) {
  ps_.Answer("192.168.1.20=Public=Cafe", 0, "", 60000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NetCategories().status().message(), "powershell.exe did not finish within 20 seconds and was stopped");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(19));
  EXPECT_LT(took, std::chrono::seconds(40));
}

TEST_F(NetProfilesWindows, MakePrivateRunsTheElevatedCommand) {
  for (const char* address : {"192.168.1.20", "1'; Remove-Item x; '", "1\xe2\x80\x99; Remove-Item x; \xe2\x80\x99"}) {
    SCOPED_TRACE(address);
    ps_.Reset();
    EXPECT_TRUE(MakePrivate(address).ok());
    ExpectRan(MakePrivateCommand(address, *PowerShellPath()));
  }
  // The elevated PowerShell is the system's, by its full path.
  EXPECT_EQ(MakePrivateCommand("1", *PowerShellPath()).rfind("$p = Start-Process '" + testing::SystemFolder() +
                                                                 "\\WindowsPowerShell\\v1.0\\powershell.exe' -Verb RunAs ",
                                                             0),
            0u);
}

TEST_F(NetProfilesWindows, MakePrivateErrors) {
  struct Case {
    const char* out;
    const char* err;
    int exit_code;
    std::string want;
  };
  const Case cases[] = {
      {"", "Start-Process : This command cannot be run due to the error: The operation was canceled by the user.", 1,
       "the Windows prompt was closed"},
      {"The operation was CANCELLED BY THE USER.", "", 1, "the Windows prompt was closed"},
      {"", "Set-NetConnectionProfile : No MSFT_NetConnectionProfile objects found", 1,
       "powershell.exe exited with status 1"},
      {"", "", 5, "powershell.exe exited with status 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ps_.Answer(c.out, c.exit_code, c.err);
    EXPECT_EQ(MakePrivate("192.168.1.20").message(), c.want);
  }
  ps_.Remove();
  EXPECT_EQ(MakePrivate("192.168.1.20").message().rfind("cannot start ", 0), 0u);
}

}  // namespace
}  // namespace quillora::sys
