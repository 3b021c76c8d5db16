// Network profiles on Windows, through hidden PowerShell runs.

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
  return ElevatedRunStatus(run);
}

}  // namespace quillora::sys
