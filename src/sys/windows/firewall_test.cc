// Windows Firewall against the stand-in powershell.exe: the exact argument
// vectors, the program path passed through the environment, every state,
// the declined prompt and the failing runs.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "sys/firewall.h"
#include "sys/windows/fake_powershell.h"

namespace quillora::sys {
namespace {

class FirewallWindows : public testing::FakePowerShellTest {
 protected:
  void ExpectRan(const std::string& command) {
    // The path reaches the script through its environment, never its text.
    Result<std::string> self = ExecutablePath();
    ASSERT_TRUE(self.ok());
    FakePowerShellTest::ExpectRan(command, {"env:QUILLORA_PROGRAM=" + *self});
    EXPECT_EQ(command.find(*self), std::string::npos);
  }
};

TEST_F(FirewallWindows, ReadsEveryState) {
  // All three profiles are on here, so the rows that use it differ only in their rules. The last
  // row has the allowing rule of the first, but the error line after it turns the answer to
  // unknown.
  const std::string on = "profile=Domain=True\r\nprofile=Private=True\r\nprofile=Public=True\r\n";
  const struct {
    std::string out;
    std::string want;
  } rows[] = {
      {"network=Private\r\n" + on + "rule=Inbound=Allow=True=Private=TCP=Any\r\n", kFirewallAllowed},
      {"network=Private\r\n" + on + "rule=Inbound=Block=True=Private=TCP=Any\r\nrule=Inbound=Block=True=Private=UDP=Any\r\n",
       kFirewallBlocked},
      {"network=Private\r\n" + on, kFirewallNoRule},
      {"network=Private\r\nprofile=Private=False\r\n", kFirewallOff},
      {"network=Private\r\n" + on + "rule=Inbound=Allow=True=Private=TCP=Any\r\nGet-NetFirewallRule : Access is denied\r\n",
       kFirewallUnknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // Deletes the previous row's record; otherwise ExpectRan could pass on a run that belongs to
    // an earlier row.
    ps_.Reset();
    ps_.Answer(row.out);
    const FirewallReading r = ReadFirewall(8790);
    EXPECT_EQ(r.state, row.want);
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(r.command, "");
    ExpectRan(FirewallQueryCommand());
  }
}

TEST_F(FirewallWindows, AFailedQueryReadsUnknownNeverAllowed) {
  const std::string allowed = "network=Private\r\nprofile=Private=True\r\nrule=Inbound=Allow=True=Any=TCP=Any\r\n";
  ps_.Answer(allowed, 1);  // the answer is not trusted when the run failed
  EXPECT_EQ(ReadFirewall(8790).state, kFirewallUnknown);
  ExpectRan(FirewallQueryCommand());
  ps_.Answer("", 0, allowed);  // standard error is not read
  EXPECT_EQ(ReadFirewall(8790).state, kFirewallUnknown);
  // No ExpectRan follows, since nothing can run and the record on disk is still the previous one.
  ps_.Remove();
  EXPECT_EQ(ReadFirewall(8790).state, kFirewallUnknown);
}

TEST_F(FirewallWindows, FixRunsTheElevatedCommand) {
  EXPECT_TRUE(FixFirewall(8790).ok());
  ExpectRan(FirewallFixCommand(8790));
}

TEST_F(FirewallWindows, FixErrors) {
  // Only the cancelled prompt gets its own wording; other failures report the exit status,
  // whatever standard error said.
  const struct {
    const char* out;
    const char* err;
    int exit_code;
    std::string want;
  } rows[] = {
      {"", "Start-Process : This command cannot be run due to the error: The operation was canceled by the user.", 1,
       "the Windows prompt was closed"},
      {"", "New-NetFirewallRule : Access is denied.", 1, "powershell.exe exited with status 1"},
      {"", "", 2, "powershell.exe exited with status 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    ps_.Reset();
    ps_.Answer(row.out, row.exit_code, row.err);
    EXPECT_EQ(FixFirewall(8790).message(), row.want);
    ExpectRan(FirewallFixCommand(8790));
  }
  ps_.Remove();
  // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise.
  EXPECT_EQ(FixFirewall(8790).message().rfind("cannot start ", 0), 0u);
}

}  // namespace
}  // namespace quillora::sys
