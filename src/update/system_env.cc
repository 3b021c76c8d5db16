// The real system behind Check and Install: the HTTPS client, PowerShell by
// its system path, a fresh temporary folder and a detached start.
#include <algorithm>

#include "sys/child_process.h"
#include "sys/https.h"
#include "update/update.h"

namespace quillora::update {
namespace {

// A redirect is followed only to https on a host that could have been
// published in the first place.
std::function<Status(const sys::URL&)> FollowAllowed(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](const sys::URL& next) -> Status {
    if (next.scheme != "https") return Status::Error("update url must be https");
    if (std::find(hosts.begin(), hosts.end(), next.host) == hosts.end()) {
      return Status::Error("update host not allowed: " + next.host);
    }
    return Status::OK();
  };
}

std::chrono::milliseconds Until(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

Env SystemEnv() {
  Env env;
  env.settings = Defaults();
  std::vector<std::string> follow_hosts = env.settings.hosts;
  if (Result<sys::URL> u = sys::ParseURL(env.settings.manifest_url); u.ok()) follow_hosts.push_back(u->host);
  env.fetch = [follow = FollowAllowed(std::move(follow_hosts))](const Get& g) -> Result<int> {
    sys::HttpsRequest r;
    r.url = g.url;
    r.headers = g.headers;
    r.timeout = g.timeout;
    r.deadline = g.deadline;
    r.max_body_bytes = g.max_bytes;
    r.cut_at_limit = true;
    r.follow = follow;
    Result<sys::HttpsResponse> answer = sys::HttpsStream(r, g.on_body);
    if (!answer.ok()) return answer.status();
    return answer->status;
  };
  env.make_temp_dir = sys::MakeTempFolder;
  env.powershell = [](const std::vector<std::string>& args, const sys::EnvVars& vars,
                      Deadline deadline) -> Result<std::string> {
    Result<std::string> exe = sys::PowerShellPath();
    if (!exe.ok()) return exe.status();
    sys::ChildRun run = sys::RunHidden(*exe, args, Until(deadline), sys::Capture::kStdout, vars);
    if (!run.status.ok()) return run.status;
    return std::move(run.output);
  };
  env.start = sys::StartDetached;
  return env;
}

}  // namespace quillora::update
