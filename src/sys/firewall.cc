// The parts of the firewall reading that are the same on every system: the
// decision from the query's output, the PowerShell texts, and the reading
// of the Linux firewall programs' files.
#include "sys/firewall.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "sys/child_process.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

// Removes one carriage return at most. ParseQuery splits at line feeds alone, so with CRLF output
// a value would otherwise arrive as "True\r" and fail the exact word comparisons.
std::string_view TrimCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// Returns at least one part: an empty text gives one empty part, and "a,,b" gives three. The parts
// are views into `s`, so the text behind `s` must outlive them.
std::vector<std::string_view> Split(std::string_view s, std::string_view by) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    const size_t end = s.find(by, pos);
    parts.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return parts;
    pos = end + by.size();
  }
}

std::optional<bool> ParseTrueFalse(std::string_view s) {
  if (s == "True") return true;
  if (s == "False") return false;
  return std::nullopt;
}

// from_chars stops at the first character that is no digit, so the check of `end` is what turns
// "87x0" down instead of reading it as 87. It also accepts a leading minus, hence the test for v <
// 0. Port 0 passes.
std::optional<int> ParsePort(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

constexpr std::string_view kProfiles[] = {"Domain", "Private", "Public"};

bool IsProfileName(std::string_view s) { return std::find(std::begin(kProfiles), std::end(kProfiles), s) != std::end(kProfiles); }

// The firewall profile that Windows applies to a network of `category`.
std::optional<std::string_view> ProfileOfCategory(std::string_view category) {
  if (category == "Public") return "Public";
  if (category == "Private") return "Private";
  if (category == "DomainAuthenticated") return "Domain";
  return std::nullopt;
}

// One rule, cut down to what StateForProfile asks. The port is known before parsing starts, so
// protocol and port list are folded into covers_port and not kept.
struct Rule {
  bool inbound = false;
  bool block = false;
  bool enabled = false;
  std::set<std::string, std::less<>> profiles;  // empty: any
  bool covers_port = false;                     // TCP to the port in question
};

// "Any" or "Domain, Private"; nullopt for anything else.
std::optional<std::set<std::string, std::less<>>> ParseProfiles(std::string_view s) {
  std::set<std::string, std::less<>> out;
  if (s == "Any") return out;
  // The separator includes the blank: "Domain,Private" stays one unknown name and fails. An empty
  // text gives one empty name and fails too, so an empty result set can stand for "Any" alone.
  for (std::string_view name : Split(s, ", ")) {
    if (!IsProfileName(name)) return std::nullopt;
    out.emplace(name);
  }
  return out;
}

// Three outcomes: true when the protocol includes TCP, false for another plain word or number such
// as "UDP" or "17", and nullopt when the text is empty or holds another character. A false merely
// makes the rule not apply; a nullopt makes the whole output unreadable.
std::optional<bool> ProtocolIsTCP(std::string_view s) {
  if (s == "Any" || s == "TCP" || s == "6") return true;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word) return std::nullopt;
  }
  return false;
}

// For port 8790, "80,8790-8791" reads as the ranges 80-80 and 8790-8791, and the second one covers
// it. The loop goes on after a match, so a malformed item later in the list still gives nullopt.
std::optional<bool> PortsCover(std::string_view s, int port) {
  if (s == "Any") return true;
  bool covers = false;
  for (std::string_view item : Split(s, ",")) {
    const size_t dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item, and `high` then copies `low`. A leading
    // dash as in "-80" leaves an empty low end, which ParsePort refuses.
    const std::optional<int> low = ParsePort(item.substr(0, dash));
    const std::optional<int> high = dash == std::string_view::npos ? low : ParsePort(item.substr(dash + 1));
    if (!low || !high || *low > *high) return std::nullopt;
    covers = covers || (*low <= port && port <= *high);
  }
  return covers;
}

std::optional<Rule> ParseRule(std::string_view s, int port) {
  const std::vector<std::string_view> f = Split(s, "=");
  // An "=" inside a field would raise the count, so a line that does not split into exactly six
  // fields is refused rather than read with shifted fields.
  if (f.size() != 6) return std::nullopt;
  Rule r;
  if (f[0] != "Inbound" && f[0] != "Outbound") return std::nullopt;
  r.inbound = f[0] == "Inbound";
  if (f[1] != "Allow" && f[1] != "Block") return std::nullopt;
  r.block = f[1] == "Block";
  // These fields are checked even for disabled and outbound rules, so one unreadable rule of that
  // kind also spoils the whole output.
  const std::optional<bool> enabled = ParseTrueFalse(f[2]);
  const auto profiles = ParseProfiles(f[3]);
  const std::optional<bool> tcp = ProtocolIsTCP(f[4]);
  const std::optional<bool> ports = PortsCover(f[5], port);
  if (!enabled || !profiles || !tcp || !ports) return std::nullopt;
  r.enabled = *enabled;
  r.profiles = *profiles;
  r.covers_port = *tcp && *ports;
  return r;
}

struct Query {
  // A set, so two connected networks on the same profile are judged once.
  std::set<std::string, std::less<>> in_use;        // firewall profiles of connected networks
  std::map<std::string, bool, std::less<>> enabled;  // firewall profile to on
  std::vector<Rule> rules;
};

// The first line that does not parse discards everything read so far. A partial result could lack
// a Block rule and then come out as "allowed".
std::optional<Query> ParseQuery(std::string_view output, int port) {
  Query q;
  for (std::string_view line : Split(output, "\n")) {
    line = TrimCR(line);
    // Output that ends in a line feed splits into one more, empty part, which is dropped here.
    if (line.empty()) continue;
    // Cuts at the first "=" alone; `rest` keeps its own "=" signs for the parser of that kind.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view kind = line.substr(0, eq), rest = line.substr(eq + 1);
    if (kind == "network") {
      const auto profile = ProfileOfCategory(rest);
      if (!profile) return std::nullopt;
      q.in_use.emplace(*profile);
    } else if (kind == "profile") {
      const size_t eq2 = rest.find('=');
      if (eq2 == std::string_view::npos || !IsProfileName(rest.substr(0, eq2))) return std::nullopt;
      const std::optional<bool> on = ParseTrueFalse(rest.substr(eq2 + 1));
      if (!on) return std::nullopt;
      // If a profile is listed twice, the later line replaces the earlier one.
      q.enabled[std::string(rest.substr(0, eq2))] = *on;
    } else if (kind == "rule") {
      std::optional<Rule> r = ParseRule(rest, port);
      if (!r) return std::nullopt;
      q.rules.push_back(std::move(*r));
    } else {
      return std::nullopt;
    }
  }
  return q;
}

// The profile must have an entry in q.enabled, since at() throws when it has none. FirewallStateOf
// checks that before it calls.
std::string StateForProfile(const Query& q, std::string_view profile) {
  if (!q.enabled.at(std::string(profile))) return kFirewallOff;
  bool allowed = false;
  for (const Rule& r : q.rules) {
    if (!r.inbound || !r.enabled || !r.covers_port) continue;
    if (!r.profiles.empty() && r.profiles.count(profile) == 0) continue;
    if (r.block) return kFirewallBlocked;  // a Block rule wins over any Allow rule
    // Kept in mind but not returned yet: a Block rule may still follow, and the result must not
    // depend on the order of the rules.
    allowed = true;
  }
  return allowed ? kFirewallAllowed : kFirewallNoRule;
}

bool Exists(const std::string& path) { return FileSize(path).ok(); }

}  // namespace

std::string FirewallStateOf(std::string_view output, int port) {
  const std::optional<Query> q = ParseQuery(output, port);
  if (!q || q->in_use.empty()) return kFirewallUnknown;
  // The order is the ranking: the first of these found among the collected states is the answer.
  // With Private "allowed" and Public "no rule", the answer is "no rule".
  constexpr const char* kWorstFirst[] = {kFirewallBlocked, kFirewallNoRule, kFirewallAllowed, kFirewallOff};
  std::set<std::string> states;
  for (const std::string& profile : q->in_use) {
    // One network whose profile has no line settles the answer as unknown, whatever the other
    // networks gave.
    if (q->enabled.count(profile) == 0) return kFirewallUnknown;
    states.insert(StateForProfile(*q, profile));
  }
  for (const char* state : kWorstFirst) {
    if (states.count(state) != 0) return state;
  }
  return kFirewallUnknown;
}

std::string FirewallQueryCommand() {
  // The printed lines are what ParseQuery reads, so both must change together. 'Stop' makes a
  // failing cmdlet end the script instead of leaving a shorter list. Rules may store their program
  // path with environment variables in it, so it is expanded before the comparison. The join by
  // "," gives the list form PortsCover splits.
  return "$ErrorActionPreference = 'Stop'; $exe = $env:QUILLORA_PROGRAM; if (-not $exe) { exit 2 }; "
         "Get-NetConnectionProfile | ForEach-Object { \"network=$($_.NetworkCategory)\" }; "
         "Get-NetFirewallProfile -PolicyStore ActiveStore | ForEach-Object { \"profile=$($_.Name)=$($_.Enabled)\" }; "
         "Get-NetFirewallApplicationFilter -PolicyStore ActiveStore | "
         "Where-Object { [Environment]::ExpandEnvironmentVariables($_.Program) -eq $exe } | ForEach-Object { "
         "$r = $_ | Get-NetFirewallRule; $f = $r | Get-NetFirewallPortFilter; "
         "\"rule=$($r.Direction)=$($r.Action)=$($r.Enabled)=$($r.Profile)=$($f.Protocol)=$($f.LocalPort -join ',')\" }";
}

std::string FirewallFixCommand(int port) {
  // Run elevated, where this process's environment does not reach: the
  // program path arrives inside the text as base64, decoded there.
  const std::string head = "$ErrorActionPreference = 'Stop'; $exe = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  // Block rules go first, because one left behind would win over the new Allow rule. The rule of
  // the fixed name is removed before it is created again, so a second run with another port
  // replaces it. SilentlyContinue covers the first run, where it does not exist and 'Stop' would
  // end the script.
  const std::string tail =
      "')); "
      "Get-NetFirewallApplicationFilter | "
      "Where-Object { [Environment]::ExpandEnvironmentVariables($_.Program) -eq $exe } | Get-NetFirewallRule | "
      "Where-Object { $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' } | Remove-NetFirewallRule; "
      "Get-NetFirewallRule -Name 'Quillora-Phones' -ErrorAction SilentlyContinue | Remove-NetFirewallRule; "
      "New-NetFirewallRule -Name 'Quillora-Phones' -DisplayName 'Quillora: phones on this network' "
      "-Direction Inbound -Action Allow -Program $exe -Protocol TCP -LocalPort " +
      std::to_string(port) + " -Profile Private,Domain | Out-Null";
  // The outer script joins head, base64 path and tail into $inner while it runs. -EncodedCommand
  // expects base64 of UTF-16LE text, which is what Encoding.Unicode yields. -Wait and -PassThru
  // are needed so that the elevated process's exit code can be passed on.
  return "$ErrorActionPreference = 'Stop'; $exe = $env:QUILLORA_PROGRAM; if (-not $exe) { exit 2 }; "
         "$b = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($exe)); "
         "$inner = " + QuotePowerShell(head) + " + $b + " + QuotePowerShell(tail) + "; "
         "$e = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($inner)); "
         "$p = Start-Process \"$PSHOME\\powershell.exe\" -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
         "-ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand',$e; exit $p.ExitCode";
}

// Leaves r.state at its default "unknown" on each path. ufw is looked for first, so a system with
// both programs gets the ufw note and command.
FirewallReading LinuxFirewallReading(const std::string& root, int port) {
  const auto at = [&root](const char* path) { return JoinPath(root, path); };
  const std::string p = std::to_string(port);
  FirewallReading r;
  if (Exists(at("usr/sbin/ufw"))) {
    // ufw.conf is readable by everyone; the rules themselves are not.
    Result<std::string> conf = ReadFile(at("etc/ufw/ufw.conf"));
    // Two searches, because the setting may follow a line feed or open the file. A line
    // "#ENABLED=yes" matches neither. A file that cannot be read counts as not turned on.
    const bool on = conf.ok() && (conf->find("\nENABLED=yes") != std::string::npos || conf->rfind("ENABLED=yes", 0) == 0);
    r.note = on ? "ufw is installed and turned on; its rules can only be read as root."
                : "ufw is installed; its rules can only be read as root.";
    r.command = "sudo ufw allow " + p + "/tcp";
  } else if (Exists(at("usr/bin/firewall-cmd")) || Exists(at("usr/sbin/firewalld"))) {
    r.note = "firewalld is installed; its rules can only be read as root.";
    // --permanent changes the saved configuration and not the running one; the reload brings the
    // port into effect.
    r.command = "sudo firewall-cmd --permanent --add-port=" + p + "/tcp && sudo firewall-cmd --reload";
  } else {
    r.note = "Neither ufw nor firewalld is installed. If another firewall runs, let it accept TCP port " + p + ".";
  }
  return r;
}

}  // namespace quillora::sys
