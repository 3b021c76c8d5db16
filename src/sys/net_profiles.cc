// The parts of network profiles that are the same on every system.
#include "sys/net_profiles.h"

#include "base/strings.h"
#include "sys/child_process.h"

namespace quillora::sys {
namespace {

void ParseLine(std::string_view line, NetProfiles* p) {
  line = Trim(line, IsASCIISpace);
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  const std::string address(line.substr(0, eq));
  const std::string_view rest = line.substr(eq + 1);
  const size_t eq2 = rest.find('=');
  const std::string_view category = rest.substr(0, eq2);
  const std::string_view name = eq2 == std::string_view::npos ? std::string_view() : Trim(rest.substr(eq2 + 1), IsASCIISpace);
  const bool is_public = EqualFoldASCII(Trim(category, IsASCIISpace), "Public");
  if (!name.empty()) {
    auto known = p->names.find(address);
    // Each Public line with a name overwrites, so the last of several wins; other lines only fill
    // a gap.
    if (is_public || known == p->names.end() || known->second.empty()) p->names[address] = std::string(name);
  }
  // A new address starts at false, and the OR keeps it Public whatever lines follow.
  bool& pub = p->pub[address];
  pub = pub || is_public;
}

}  // namespace

NetProfiles ParseNetProfiles(std::string_view output) {
  NetProfiles p;
  size_t pos = 0;
  // With <=, the text after the last line feed is read too, even when empty; pos then becomes size
  // + 1 and ends the loop.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    ParseLine(output.substr(pos, end - pos), &p);
    pos = end + 1;
  }
  return p;
}

std::string NetProfilesCommand() {
  // $p and $c keep the profile's values because the inner ForEach-Object rebinds $_ to the
  // address.
  return "Get-NetConnectionProfile | ForEach-Object { $p = $_; $c = $_.NetworkCategory; "
         "Get-NetIPAddress -InterfaceIndex $_.InterfaceIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
         "ForEach-Object { \"$($_.IPAddress)=$c=$($p.Name) ($($p.InterfaceAlias))\" } }";
}

std::string MakePrivateCommand(const std::string& address, const std::string& powershell) {
  const std::string inner = "$i=(Get-NetIPAddress -IPAddress " + QuotePowerShell(address) +
                            " -ErrorAction Stop).InterfaceIndex; "
                            "Set-NetConnectionProfile -InterfaceIndex $i -NetworkCategory Private -ErrorAction Stop";
  // -PassThru yields the process object and -Wait holds until it ends, which $p.ExitCode relies
  // on.
  return "$p = Start-Process " + QuotePowerShell(powershell) +
         " -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
         "'-NoProfile','-NonInteractive','-Command'," +
         QuotePowerShell(inner) + "; exit $p.ExitCode";
}

}  // namespace quillora::sys
