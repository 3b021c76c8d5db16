// The system firewall as it concerns phones reaching this program: a
// reading taken without administrator or root rights, and (Windows) the
// one elevated change that lets phones in.
//
// Windows reads the rules with a hidden PowerShell query (20 seconds at
// most) and changes them through a second PowerShell that Windows asks the
// user to elevate (120 seconds at most). This program's path reaches the
// query through the environment variable QUILLORA_PROGRAM, never through
// the script text. Linux cannot read the rules without root: the reading
// names the firewall program found and the command its user would run.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace quillora::sys {

inline constexpr std::chrono::seconds kFirewallQueryLimit{20};
inline constexpr std::chrono::seconds kFirewallFixLimit{120};

// The firewall states, word for word as the page shows them.
inline constexpr char kFirewallAllowed[] = "allowed";
inline constexpr char kFirewallBlocked[] = "blocked";
inline constexpr char kFirewallNoRule[] = "no rule";
inline constexpr char kFirewallOff[] = "off";
inline constexpr char kFirewallUnknown[] = "unknown";

struct FirewallReading {
  std::string state = kFirewallUnknown;  // one of the five above
  // Linux: what could be seen without root, and the one command that lets
  // phones in; empty on Windows.
  std::string note;
  std::string command;
};

// Decides the state from the query's output for inbound TCP to `port`.
// The output is lines (a carriage return before a line feed is allowed):
//   network=<Public|Private|DomainAuthenticated>   one per connected network
//   profile=<Domain|Private|Public>=<True|False>   whether that firewall profile is on
//   rule=<Inbound|Outbound>=<Allow|Block>=<True|False>=<profiles>=<protocol>=<local ports>
// one per rule for this program, where <profiles> is "Any" or a ", "-list
// of profile names, <protocol> "Any", "TCP", "UDP" or a number, and
// <local ports> "Any" or a ","-list of ports and "a-b" ranges. Empty lines
// are skipped. Anything else (an unknown line or word, no network line, a
// network whose profile has no line) reads as "unknown".
//
// For each profile in use: "off" when that profile is off; else "blocked"
// when an enabled inbound Block rule covers the port; else "allowed" when
// an enabled inbound Allow rule does; else "no rule". Over several networks
// the worst wins, in the order blocked, no rule, allowed, off.
std::string FirewallStateOf(std::string_view output, int port);

// The query, exactly as it runs; it reads the program path from
// $env:QUILLORA_PROGRAM.
std::string FirewallQueryCommand();
// The command that asks for elevation once and then, in the elevated
// PowerShell, removes this program's inbound Block rules and puts one Allow
// rule for this program, TCP `port`, on the Private and Domain profiles.
// The program path passes from $env:QUILLORA_PROGRAM to the elevated
// PowerShell as base64 text (which holds no quote), so no text from outside
// becomes script text.
std::string FirewallFixCommand(int port);

// Reads the firewall for this program and `port`. Windows: the state of
// the query, "unknown" when it fails. Linux: "unknown" with a note and a
// command.
FirewallReading ReadFirewall(int port);

// Windows: lets phones in, as FirewallFixCommand says. Errors: "the Windows
// prompt was closed" when the user declined the elevation prompt; otherwise
// the run's own error. Linux: "on Linux the firewall is changed with the
// command shown".
Status FixFirewall(int port);

// Linux: the reading from the files under `root` ("/" on a real system):
// which of ufw and firewalld is installed, and whether ufw says it is on.
FirewallReading LinuxFirewallReading(const std::string& root, int port);

}  // namespace quillora::sys
