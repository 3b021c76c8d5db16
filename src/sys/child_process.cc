// The parts of child processes that are the same on every system.
#include "sys/child_process.h"

#include "base/strings.h"

namespace quillora::sys {

// A failed path lookup comes back as a ChildRun with exit_code still -1 and no output, so callers
// check one status for both kinds of failure.
ChildRun RunPowerShell(const std::string& command, std::chrono::milliseconds limit, Capture capture,
                       const EnvVars& env) {
  Result<std::string> path = PowerShellPath();
  if (!path.ok()) {
    ChildRun run;
    run.status = path.status();
    return run;
  }
  return RunHidden(*path, {"-NoProfile", "-NonInteractive", "-Command", command}, limit, capture, env);
}

// Searches only the output the run collected, so the caller's Capture must include the stream that
// the message is written to.
Status ElevatedRunStatus(const ChildRun& run) {
  if (run.status.ok()) return Status::OK();
  // What Start-Process says when the user declines the elevation prompt.
  for (const std::string_view said : {"canceled by the user", "cancelled by the user"}) {
    // The sum is compared because output.size() - said.size() would wrap round when the output is
    // shorter than the phrase.
    for (size_t at = 0; at + said.size() <= run.output.size(); ++at) {
      if (EqualFoldASCII(std::string_view(run.output).substr(at, said.size()), said)) {
        return Status::Error("the Windows prompt was closed");
      }
    }
  }
  return run.status;
}

// Works byte by byte: O'Brien becomes 'O''Brien', and an empty text becomes ''.
std::string QuotePowerShell(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    const bool curly = i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
                       static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                       static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                       static_cast<unsigned char>(text[i + 2]) <= 0x9B;
    if (curly) {
      out.append(text.substr(i, 3)).append(text.substr(i, 3));
      // Together with the loop's ++i this passes all three bytes, so the last two are not copied
      // again.
      i += 2;
    } else {
      out += text[i];
      if (text[i] == '\'') out += '\'';
    }
  }
  out += '\'';
  return out;
}

}  // namespace quillora::sys
