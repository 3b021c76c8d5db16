// Reading the network-profile query and the exact PowerShell commands.
#include <gtest/gtest.h>

#include "sys/net_profiles.h"

namespace quillora::sys {
namespace {

using Pub = std::map<std::string, bool>;
using Names = std::map<std::string, std::string>;

TEST(ParseNetProfilesTest, EdgeCases) {
  struct Case {
    const char* what;
    const char* output;
    Pub pub;
    Names names;
  };
  const Case cases[] = {
      {"one Public line", "192.168.1.20=Public=Cafe (Wi-Fi)", {{"192.168.1.20", true}},
       {{"192.168.1.20", "Cafe (Wi-Fi)"}}},
      {"Private then Public: Public, named by the Public line", "10.0.0.5=Private=A\n10.0.0.5=Public=B",
       {{"10.0.0.5", true}}, {{"10.0.0.5", "B"}}},
      {"Public then Private: still Public and B", "10.0.0.5=Public=B\n10.0.0.5=Private=A", {{"10.0.0.5", true}},
       {{"10.0.0.5", "B"}}},
      {"both Private: the first name wins", "10.0.0.5=Private=A\n10.0.0.5=Private=B", {{"10.0.0.5", false}},
       {{"10.0.0.5", "A"}}},
      {"lower-case public", "10.0.0.5=public=Home", {{"10.0.0.5", true}}, {{"10.0.0.5", "Home"}}},
      {"category with blanks", "10.0.0.5= PUBLIC =Home", {{"10.0.0.5", true}}, {{"10.0.0.5", "Home"}}},
      {"no second '=': no name", "10.0.0.5=Private", {{"10.0.0.5", false}}, {}},
      {"without '=' or starting with it: skipped", "garbage\n=Public=X\n10.0.0.5=DomainAuthenticated=Corp",
       {{"10.0.0.5", false}}, {{"10.0.0.5", "Corp"}}},
      {"carriage returns and blank lines", "\r\n  10.0.0.5=Private=Home (Ethernet)\r\n\r\n192.168.1.2=Public=Cafe\r\n",
       {{"10.0.0.5", false}, {"192.168.1.2", true}}, {{"10.0.0.5", "Home (Ethernet)"}, {"192.168.1.2", "Cafe"}}},
      {"a name holding '='", "10.0.0.5=Private=a=b", {{"10.0.0.5", false}}, {{"10.0.0.5", "a=b"}}},
      {"an empty name keeps an earlier one", "10.0.0.5=Private=A\n10.0.0.5=Public=  ", {{"10.0.0.5", true}},
       {{"10.0.0.5", "A"}}},
      {"the address is used unchanged", "10.0.0.5 =Public=X", {{"10.0.0.5 ", true}}, {{"10.0.0.5 ", "X"}}},
      {"nothing", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NetProfiles p = ParseNetProfiles(c.output);
    EXPECT_EQ(p.pub, c.pub);
    EXPECT_EQ(p.names, c.names);
  }
}

TEST(NetProfilesCommandTest, IsExactlyTheQuery) {
  EXPECT_EQ(NetProfilesCommand(),
            "Get-NetConnectionProfile | ForEach-Object { $p = $_; $c = $_.NetworkCategory; Get-NetIPAddress "
            "-InterfaceIndex $_.InterfaceIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue | ForEach-Object { "
            "\"$($_.IPAddress)=$c=$($p.Name) ($($p.InterfaceAlias))\" } }");
}

TEST(MakePrivateCommandTest, QuotesTheInnerCommandForTheElevatedPowerShell) {
  EXPECT_EQ(MakePrivateCommand("192.168.1.20"),
            "$p = Start-Process powershell.exe -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
            "'-NoProfile','-NonInteractive','-Command','$i=(Get-NetIPAddress -IPAddress ''192.168.1.20'' "
            "-ErrorAction Stop).InterfaceIndex; Set-NetConnectionProfile -InterfaceIndex $i -NetworkCategory "
            "Private -ErrorAction Stop'; exit $p.ExitCode");
  // An apostrophe stays inside its quotes at both levels.
  EXPECT_EQ(MakePrivateCommand("1'; Remove-Item x; '"),
            "$p = Start-Process powershell.exe -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
            "'-NoProfile','-NonInteractive','-Command','$i=(Get-NetIPAddress -IPAddress ''1''''; Remove-Item x; "
            "'''''' -ErrorAction Stop).InterfaceIndex; Set-NetConnectionProfile -InterfaceIndex $i -NetworkCategory "
            "Private -ErrorAction Stop'; exit $p.ExitCode");
}

}  // namespace
}  // namespace quillora::sys
