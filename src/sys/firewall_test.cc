// The firewall reading: the state decided from the query's lines, strict
// about every word, and the Linux reading from a folder laid out like a
// system's.
#include "sys/firewall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing.h"

namespace quillora::sys {
namespace {

// Both firewall profiles that a home network can use, switched on.
constexpr char kOn[] = "profile=Domain=True\nprofile=Private=True\nprofile=Public=True\n";

// Each row is a whole query output judged for port 8790. Many of the "unknown" rows spoil one word
// of an otherwise allowing output, so a parser that skipped what it does not understand would
// answer "allowed" and fail here. The row where Block wins tests several forms at once: a profile
// list, protocol 6 for TCP, and the range 8000-9000 around 8790.
TEST(FirewallState, FromTheQueryLines) {
  const struct {
    const char* what;
    // A std::string because most rows are put together from kOn and further lines.
    std::string output;
    std::string want;
  } rows[] = {
      {"allowed on the network's profile", std::string("network=Private\r\n") + kOn +
                                               "rule=Inbound=Allow=True=Private=TCP=Any\r\n",
       kFirewallAllowed},
      // What "Cancel" on Windows' first-listen prompt leaves: Block rules
      // for TCP and UDP on the network's profile.
      {"blocked by the prompt's rules", std::string("network=Private\n") + kOn +
                                            "rule=Inbound=Block=True=Private=TCP=Any\n"
                                            "rule=Inbound=Block=True=Private=UDP=Any\n",
       kFirewallBlocked},
      {"a Block rule wins over an Allow rule", std::string("network=Private\n") + kOn +
                                                   "rule=Inbound=Allow=True=Any=Any=Any\n"
                                                   "rule=Inbound=Block=True=Domain, Private=6=8000-9000\n",
       kFirewallBlocked},
      {"no rule at all", std::string("network=Private\n") + kOn, kFirewallNoRule},
      {"rules that do not apply", std::string("network=Private\n") + kOn +
                                      "rule=Inbound=Allow=True=Public=TCP=Any\n"       // another profile
                                      "rule=Inbound=Allow=False=Private=TCP=Any\n"     // disabled
                                      "rule=Outbound=Allow=True=Private=TCP=Any\n"     // outbound
                                      "rule=Inbound=Allow=True=Private=UDP=Any\n"      // UDP
                                      "rule=Inbound=Allow=True=Private=TCP=80,443\n"   // other ports
                                      "rule=Inbound=Block=True=Private=TCP=8791\n"     // the page's port
                                      "rule=Inbound=Block=False=Private=TCP=Any\n",    // disabled Block
       kFirewallNoRule},
      {"allowed by a port list and a range", std::string("network=DomainAuthenticated\n") + kOn +
                                                 "rule=Inbound=Allow=True=Domain=TCP=80,8790-8791\n",
       kFirewallAllowed},
      {"off on the network's profile", "network=Public\nprofile=Public=False\nprofile=Private=True\n"
                                       "rule=Inbound=Block=True=Any=Any=Any\n",
       kFirewallOff},
      {"the worst network wins", std::string("network=Private\nnetwork=Public\n") + kOn +
                                     "rule=Inbound=Allow=True=Private=TCP=8790\n",
       kFirewallNoRule},
      {"off on one network, allowed on the other", "network=Private\nnetwork=Public\nprofile=Private=True\n"
                                                   "profile=Public=False\nrule=Inbound=Allow=True=Any=TCP=Any\n",
       kFirewallAllowed},
      // Anything unexpected is "unknown", never "allowed".
      {"no output", "", kFirewallUnknown},
      {"no connected network", std::string(kOn) + "rule=Inbound=Allow=True=Any=TCP=Any\n", kFirewallUnknown},
      {"the network's profile not listed", "network=Private\nprofile=Public=True\nrule=Inbound=Allow=True=Any=TCP=Any\n",
       kFirewallUnknown},
      {"an unknown category", std::string("network=Home\n") + kOn + "rule=Inbound=Allow=True=Any=TCP=Any\n",
       kFirewallUnknown},
      {"an unknown line", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=True=Any=TCP=Any\nWARNING: x\n",
       kFirewallUnknown},
      {"an unknown kind", std::string("network=Private\n") + kOn + "rules=Inbound=Allow=True=Any=TCP=Any\n",
       kFirewallUnknown},
      {"a rule with a field missing", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=True=Any=TCP\n",
       kFirewallUnknown},
      {"a rule with a field too many", std::string("network=Private\n") + kOn +
                                           "rule=Inbound=Allow=True=Any=TCP=Any=x\n",
       kFirewallUnknown},
      {"an unknown action", std::string("network=Private\n") + kOn + "rule=Inbound=Permit=True=Any=TCP=Any\n",
       kFirewallUnknown},
      {"an unknown direction", std::string("network=Private\n") + kOn + "rule=In=Allow=True=Any=TCP=Any\n",
       kFirewallUnknown},
      {"enabled in other words", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=yes=Any=TCP=Any\n",
       kFirewallUnknown},
      {"an unknown profile", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=True=Home=TCP=Any\n",
       kFirewallUnknown},
      {"a bad port", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=True=Any=TCP=87x0\n",
       kFirewallUnknown},
      {"a port past 65535", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=True=Any=TCP=70000\n",
       kFirewallUnknown},
      {"a backwards range", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=True=Any=TCP=9000-8000\n",
       kFirewallUnknown},
      {"an empty protocol", std::string("network=Private\n") + kOn + "rule=Inbound=Allow=True=Any==Any\n",
       kFirewallUnknown},
      {"a profile switch in other words", "network=Private\nprofile=Private=NotConfigured\n", kFirewallUnknown},
      {"a profile line without a value", "network=Private\nprofile=Private\n", kFirewallUnknown},
      {"lowercase words", "network=private\nprofile=private=true\nrule=inbound=allow=true=any=tcp=any\n",
       kFirewallUnknown},
  };
  // The loop goes on after a mismatch, and `what` names the row that failed.
  for (const auto& row : rows) EXPECT_EQ(FirewallStateOf(row.output, 8790), row.want) << row.what;
}

// The rule line is written by hand; FirewallFixCommand is not run. When the profiles or the
// protocol in that command change, the line here has to follow, or the test goes on checking the
// old rule.
TEST(FirewallState, TheFixLetsPhonesInOnPrivateAndDomainOnly) {
  // The rule FirewallFixCommand adds, as the query then reads it.
  const std::string fixed = "rule=Inbound=Allow=True=Domain, Private=TCP=8790\n";
  EXPECT_EQ(FirewallStateOf(std::string("network=Private\n") + kOn + fixed, 8790), kFirewallAllowed);
  EXPECT_EQ(FirewallStateOf(std::string("network=DomainAuthenticated\n") + kOn + fixed, 8790), kFirewallAllowed);
  // The Public profile is switched on but is not in the rule's list, so the rule is passed over
  // and nothing else allows the port.
  EXPECT_EQ(FirewallStateOf(std::string("network=Public\n") + kOn + fixed, 8790), kFirewallNoRule);
  // The rule covers 8790 and nothing beside it, so a program that moves to port 8791 needs the fix
  // to be run again.
  EXPECT_EQ(FirewallStateOf(std::string("network=Private\n") + kOn + fixed, 8791), kFirewallNoRule);
}

// Looks at the command texts alone; no PowerShell is started, so the test runs on systems without
// it.
TEST(FirewallCommands, CarryNoProgramPathAndTheFixNamesItsRule) {
  const std::string query = FirewallQueryCommand();
  const std::string fix = FirewallFixCommand(8790);
  for (const std::string* command : {&query, &fix}) {
    EXPECT_NE(command->find("$env:QUILLORA_PROGRAM"), std::string::npos);
    // A path pasted into a script as a quoted PowerShell string would end in .exe followed by a
    // single quote. The powershell.exe in the fix does not trip the check, because it stands in
    // double quotes.
    EXPECT_EQ(command->find(".exe'"), std::string::npos);
  }
  // These pieces are searched for in the finished text, after quoting. That is why Block has
  // doubled single quotes: the inner script sits inside a single-quoted PowerShell string, where a
  // quote is written twice.
  for (const char* part : {"-Verb RunAs", "-WindowStyle Hidden", "-EncodedCommand", "-Direction Inbound",
                           "-Action Allow", "-Protocol TCP", "-LocalPort 8790", "-Profile Private,Domain",
                           "$_.Action -eq ''Block''", "Remove-NetFirewallRule"}) {
    EXPECT_NE(fix.find(part), std::string::npos) << part;
  }
  // Searches the whole command, so the word may not turn up in the rule's display name either.
  EXPECT_EQ(fix.find("Public"), std::string::npos);
  // The blank after the number makes sure it ends there; without it, 88001 would match as well. A
  // second port shows that the number comes from the argument.
  EXPECT_NE(FirewallFixCommand(8800).find("-LocalPort 8800 "), std::string::npos);
}

// Plays the root folder of a Linux system. gtest builds a new fixture object for each test, so
// files put in place by one test do not reach the next.
class LinuxFirewall : public ::testing::Test {
 protected:
  // `path` must be relative, because joining an absolute path with operator/ drops the root. The
  // default empty text is enough for a program: LinuxFirewallReading asks for the file's size and
  // not its content, so an empty file counts as installed.
  void Put(const std::string& path, const std::string& text = "") {
    const std::filesystem::path p = std::filesystem::path(root_.path()) / path;
    // The parent folders have to exist before the file can be written; calling this again for
    // existing ones does no harm.
    std::filesystem::create_directories(p.parent_path());
    quillora::testing::WriteAll(p.string(), text);
  }
  quillora::testing::TempDir root_;
};

// The steps share one folder and build on each other: files are added or rewritten but not
// removed. Moving a step changes what the later ones see.
TEST_F(LinuxFirewall, NamesWhatIsInstalledAndTheCommand) {
  // Nothing is installed yet, so the port appears in the note and the command stays empty.
  FirewallReading r = LinuxFirewallReading(root_.path(), 8790);
  EXPECT_EQ(r.state, kFirewallUnknown);
  EXPECT_EQ(r.note, "Neither ufw nor firewalld is installed. If another firewall runs, let it accept TCP port 8790.");
  EXPECT_EQ(r.command, "");

  // One of the two firewalld paths is enough; usr/sbin/firewalld is not put in place here.
  Put("usr/bin/firewall-cmd");
  r = LinuxFirewallReading(root_.path(), 8790);
  EXPECT_EQ(r.state, kFirewallUnknown);
  EXPECT_EQ(r.note, "firewalld is installed; its rules can only be read as root.");
  EXPECT_EQ(r.command, "sudo firewall-cmd --permanent --add-port=8790/tcp && sudo firewall-cmd --reload");

  // ufw first: it is what Ubuntu ships.
  Put("usr/sbin/ufw");
  // Both programs are present from here on, and ufw is the one reported. There is no ufw.conf yet,
  // so the failed read must lead to the plain note and not to "turned on".
  r = LinuxFirewallReading(root_.path(), 8800);
  EXPECT_EQ(r.note, "ufw is installed; its rules can only be read as root.");
  EXPECT_EQ(r.command, "sudo ufw allow 8800/tcp");
  // The setting stands on the second line with the value no, so neither form of the search finds
  // it.
  Put("etc/ufw/ufw.conf", "# comment\nENABLED=no\n");
  EXPECT_EQ(LinuxFirewallReading(root_.path(), 8790).note, "ufw is installed; its rules can only be read as root.");
  // Here the setting follows several comment lines, so it is found by the search that begins with
  // a line feed. The comment containing "yes" must not count as the setting.
  Put("etc/ufw/ufw.conf", "# /etc/ufw/ufw.conf\n#\n\n# Set to yes to start on boot.\nENABLED=yes\nLOGLEVEL=low\n");
  r = LinuxFirewallReading(root_.path(), 8790);
  // Being turned on says nothing about whether the port is let in, so the state remains unknown.
  EXPECT_EQ(r.state, kFirewallUnknown);
  EXPECT_EQ(r.note, "ufw is installed and turned on; its rules can only be read as root.");
  EXPECT_EQ(r.command, "sudo ufw allow 8790/tcp");
}

}  // namespace
}  // namespace quillora::sys
