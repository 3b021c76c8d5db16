// Network profiles on Windows, through hidden PowerShell runs.
#include <algorithm>
#include <cctype>

#include "sys/child_process.h"
#include "sys/net_profiles.h"

namespace quillora::sys {

Result<NetProfiles> NetCategories() {
  const ChildRun run = RunPowerShell(NetProfilesCommand(), kNetQueryLimit, Capture::kStdout);
  if (!run.status.ok()) return run.status;
  return ParseNetProfiles(run.output);
}

Status MakePrivate(const std::string& address) {
  const Result<std::string> powershell = PowerShellPath();
  if (!powershell.ok()) return powershell.status();
  const ChildRun run =
      RunPowerShell(MakePrivateCommand(address, *powershell), kMakePrivateLimit, Capture::kStdoutAndStderr);
  if (run.status.ok()) return Status::OK();
  std::string lower = run.output;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // What Start-Process says when the user declines the elevation prompt.
  if (lower.find("canceled by the user") != std::string::npos ||
      lower.find("cancelled by the user") != std::string::npos) {
    return Status::Error("the Windows prompt was closed");
  }
  return run.status;
}

}  // namespace quillora::sys
