// Windows Firewall through hidden PowerShell runs.
#include "sys/child_process.h"
#include "sys/firewall.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

// The scripts read this program's path from their environment, never from
// their text.
Result<EnvVars> ProgramPathEnv() {
  Result<std::string> self = ExecutablePath();
  if (!self.ok()) return self.status();
  return EnvVars{{"QUILLORA_PROGRAM", *self}};
}

}  // namespace

FirewallReading ReadFirewall(int port) {
  FirewallReading reading;
  const Result<EnvVars> env = ProgramPathEnv();
  if (!env.ok()) return reading;
  const ChildRun run = RunPowerShell(FirewallQueryCommand(), kFirewallQueryLimit, Capture::kStdout, *env);
  if (run.status.ok()) reading.state = FirewallStateOf(run.output, port);
  return reading;
}

Status FixFirewall(int port) {
  const Result<EnvVars> env = ProgramPathEnv();
  if (!env.ok()) return env.status();
  return ElevatedRunStatus(RunPowerShell(FirewallFixCommand(port), kFirewallFixLimit, Capture::kStdoutAndStderr, *env));
}

}  // namespace quillora::sys
