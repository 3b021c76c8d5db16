// The parts of child processes that are the same on every system.
#include "sys/child_process.h"

namespace quillora::sys {

ChildRun RunPowerShell(const std::string& command, std::chrono::milliseconds limit, Capture capture) {
  Result<std::string> path = PowerShellPath();
  if (!path.ok()) {
    ChildRun run;
    run.status = path.status();
    return run;
  }
  return RunHidden(*path, {"-NoProfile", "-NonInteractive", "-Command", command}, limit, capture);
}

}  // namespace quillora::sys
