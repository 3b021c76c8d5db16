// Windows Firewall through hidden PowerShell runs.
#include <algorithm>
#include <cctype>

#include "sys/child_process.h"
#include "sys/firewall.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

// The scripts read this program's path from the environment they inherit.
Status ShareProgramPath() {
  Result<std::string> self = ExecutablePath();
  if (!self.ok()) return self.status();
  SetEnv("QUILLORA_PROGRAM", *self);
  return Status::OK();
}

bool PromptDeclined(const std::string& output) {
  std::string lower = output;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // What Start-Process says when the user declines the elevation prompt.
  return lower.find("canceled by the user") != std::string::npos ||
         lower.find("cancelled by the user") != std::string::npos;
}

}  // namespace

FirewallReading ReadFirewall(int port) {
  FirewallReading reading;
  if (!ShareProgramPath().ok()) return reading;
  const ChildRun run = RunPowerShell(FirewallQueryCommand(), kFirewallQueryLimit, Capture::kStdout);
  if (run.status.ok()) reading.state = FirewallStateOf(run.output, port);
  return reading;
}

Status FixFirewall(int port) {
  if (Status s = ShareProgramPath(); !s.ok()) return s;
  const ChildRun run = RunPowerShell(FirewallFixCommand(port), kFirewallFixLimit, Capture::kStdoutAndStderr);
  if (run.status.ok()) return Status::OK();
  if (PromptDeclined(run.output)) return Status::Error("the Windows prompt was closed");
  return run.status;
}

}  // namespace quillora::sys
