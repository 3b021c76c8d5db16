// Network profiles: which local IPv4 addresses sit on a network that
// Windows files as Public, under which name, and the switch of such a
// network to Private.
//
// Windows reads the profiles with a hidden PowerShell query (20 seconds at
// most) and changes a category through a second, elevated PowerShell that
// Windows asks the user about (120 seconds at most). Linux has no network
// categories: the query fails, so every address reads as not Public and
// unnamed, and the switch answers an error.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace quillora::sys {

inline constexpr std::chrono::seconds kNetQueryLimit{20};
inline constexpr std::chrono::seconds kMakePrivateLimit{120};

struct NetProfiles {
  // Address (dotted IPv4 text, as the query writes it) to whether one of
  // the profiles listing it is Public.
  std::map<std::string, bool> pub;
  // Address to "<profile name> (<interface alias>)".
  std::map<std::string, std::string> names;
};

// Reads the query's output: lines "address=category=name", separated by
// line feeds (a carriage return before one is trimmed like other white
// space). A line without "=" or with an empty address is skipped; without
// a second "=" the name is empty. An address is Public when any of its
// lines has the category "Public" (any letter case); its name is the first
// non-empty one, except that a Public line's name replaces an earlier one.
NetProfiles ParseNetProfiles(std::string_view output);

// The PowerShell query, exactly as it runs.
std::string NetProfilesCommand();
// The PowerShell command that makes the network of `address` Private: it
// starts `powershell` (the full path of the system's PowerShell) elevated
// with the change and ends with its exit code. The elevated PowerShell
// does not get this process's environment, so `address` has to be inside
// the script: it is quoted with QuotePowerShell, and the whole inner command
// again where it is the argument of the elevated PowerShell, so no text can
// leave its quotes.
std::string MakePrivateCommand(const std::string& address, const std::string& powershell);

// Runs the query and parses its output. Errors: those of the run
// (PowerShell missing, an exit status other than 0, the time limit).
// Linux: "Linux has no network categories".
Result<NetProfiles> NetCategories();

// Makes the network of the local IPv4 `address` Private. Errors: "the
// Windows prompt was closed" when the user declined the elevation prompt;
// otherwise the run's own error. Linux: "Linux has no Public or Private
// network categories to change".
Status MakePrivate(const std::string& address);

}  // namespace quillora::sys
