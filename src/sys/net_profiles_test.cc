// Reading the network-profile query and the exact PowerShell commands.
#include <gtest/gtest.h>

#include "sys/net_profiles.h"
#include "sys/powershell_testing.h"

namespace quillora::sys {
namespace {

using Pub = std::map<std::string, bool>;
using Names = std::map<std::string, std::string>;

// Whole maps are compared, so an address or name that should not be there fails a case just as a
// missing one does.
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

// Pins the query's text, so a change to its wording has to be made here as well.
TEST(NetProfilesCommandTest, IsExactlyTheQuery) {
  EXPECT_EQ(NetProfilesCommand(),
            "Get-NetConnectionProfile | ForEach-Object { $p = $_; $c = $_.NetworkCategory; Get-NetIPAddress "
            "-InterfaceIndex $_.InterfaceIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue | ForEach-Object { "
            "\"$($_.IPAddress)=$c=$($p.Name) ($($p.InterfaceAlias))\" } }");
}

const char kPowerShell[] = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

TEST(MakePrivateCommandTest, QuotesTheInnerCommandForTheElevatedPowerShell) {
  EXPECT_EQ(MakePrivateCommand("192.168.1.20", kPowerShell),
            "$p = Start-Process 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe' -Verb RunAs "
            "-WindowStyle Hidden -Wait -PassThru -ArgumentList "
            "'-NoProfile','-NonInteractive','-Command','$i=(Get-NetIPAddress -IPAddress ''192.168.1.20'' "
            "-ErrorAction Stop).InterfaceIndex; Set-NetConnectionProfile -InterfaceIndex $i -NetworkCategory "
            "Private -ErrorAction Stop'; exit $p.ExitCode");
}

// Cuts `prefix` off `s`; false when `s` does not start with it.
bool Consume(std::string_view* s, std::string_view prefix) {
  // substr stops at the end of `s`, so a text shorter than the prefix compares unequal. On false
  // `s` is left as it was.
  if (s->substr(0, prefix.size()) != prefix) return false;
  s->remove_prefix(prefix.size());
  return true;
}

// Reads the command back as PowerShell would, one level at a time: the program, the inner command,
// then the address literal inside that. At both levels what follows the closing quote has to equal
// the fixed remainder, so text that got out of its quotes shows up as a mismatch.
TEST(MakePrivateCommandTest, NoTextLeavesItsQuotesAtEitherLevel) {
  // PowerShell takes U+2018 to U+201B for single quotes just like the ASCII one, so each is tried,
  // and once several in a row. The last two entries hold a subexpression and a backtick escape,
  // which have to stay plain text inside single quotes.
  const std::string addresses[] = {
      "1'; Remove-Item x; '",
      "1\xe2\x80\x98; Remove-Item x; \xe2\x80\x98",
      "1\xe2\x80\x99; Remove-Item x; \xe2\x80\x99",
      "1\xe2\x80\x9a; Remove-Item x; \xe2\x80\x9a",
      "1\xe2\x80\x9b; Remove-Item x; \xe2\x80\x9b",
      "1\xe2\x80\x99\xe2\x80\x99'; Remove-Item x",
      "$(Remove-Item x)",
      "`n; Remove-Item x",
  };
  // The path carries a U+2019 so that the program's own quoting is tested too. The literal is
  // split because a hex escape takes in every hex digit that follows: unsplit, \x99 would swallow
  // the B.
  const std::string powershell = "C:\\Users\\O\xe2\x80\x99" "Brien\\powershell.exe";
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const std::string command = MakePrivateCommand(address, powershell);
    // `rest` and the remainders ReadQuoted returns are views into `command`, which stays alive for
    // the whole pass.
    std::string_view rest = command;
    ASSERT_TRUE(Consume(&rest, "$p = Start-Process ")) << command;
    auto program = testing::ReadQuoted(rest);
    ASSERT_TRUE(program.has_value()) << command;
    EXPECT_EQ(program->first, powershell);
    rest = program->second;
    ASSERT_TRUE(Consume(&rest, " -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
                               "'-NoProfile','-NonInteractive','-Command',"))
        << command;
    auto inner = testing::ReadQuoted(rest);
    ASSERT_TRUE(inner.has_value()) << command;
    // An exact match, not a prefix: nothing from the address may stand between the closing quote
    // and the exit.
    EXPECT_EQ(inner->second, "; exit $p.ExitCode");

    // This view points into the string held by `inner`, and literal->second does as well, so
    // `inner` must not be reassigned before the last check.
    std::string_view inner_rest = inner->first;
    ASSERT_TRUE(Consume(&inner_rest, "$i=(Get-NetIPAddress -IPAddress ")) << inner->first;
    auto literal = testing::ReadQuoted(inner_rest);
    ASSERT_TRUE(literal.has_value()) << inner->first;
    // The first reading undid the outer doubling and this one undoes the inner, so the address has
    // to come back byte for byte.
    EXPECT_EQ(literal->first, address);
    EXPECT_EQ(literal->second,
              " -ErrorAction Stop).InterfaceIndex; Set-NetConnectionProfile -InterfaceIndex $i -NetworkCategory "
              "Private -ErrorAction Stop");
  }
}

}  // namespace
}  // namespace quillora::sys
