// update_download: how fast update::Install brings an installer to disk
// and proves its digest, and how much memory that takes.
//
//   update_download --url URL --sha256 HEX --ca PEM [--runs N]
//
// Runs Install against the real HTTPS client (trusting the test authority
// in PEM only), the real temporary folder and the real file writes. Only
// the two steps that cannot run on Linux are stood in for: PowerShell
// answers "Valid" for the build's signer, and the start of the installer
// is recorded instead of made. Prints, per run, the seconds from the
// request to the checked file and MiB/s; then the process's peak resident
// memory (VmHWM). Each run's folder is removed afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "build_settings.h"
#include "sys/https.h"
#include "sys/https_testing.h"
#include "update/update.h"

namespace {

using quillora::Result;
using quillora::Status;
namespace update = quillora::update;

// A line of /proc/self/status, in kB; -1 when absent.
long StatusKB(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

int Usage() {
  std::fprintf(stderr, "usage: update_download --url URL --sha256 HEX --ca PEM [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, sha, ca;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--url") {
      url = value;
    } else if (flag == "--sha256") {
      sha = value;
    } else if (flag == "--ca") {
      ca = value;
    } else if (flag == "--runs") {
      runs = std::atoi(value.c_str());
    } else {
      return Usage();
    }
  }
  if (url.empty() || sha.empty() || ca.empty() || runs < 1) return Usage();
  quillora::sys::testing::UseTestCAFile(ca);

  update::Env env = update::SystemEnv();
  const Result<quillora::sys::URL> parsed = quillora::sys::ParseURL(url);
  if (!parsed.ok()) return Usage();
  env.settings.hosts = {parsed->host};
  env.powershell = [&](const std::vector<std::string>&, const std::vector<std::pair<std::string, std::string>>&,
                       update::Deadline) -> Result<std::string> {
    return "Valid|CN=" + env.settings.signer;
  };
  std::string started;
  env.start = [&](const std::string& exe, const std::vector<std::string>&) -> Status {
    started = exe;
    return Status::OK();
  };
  const update::Manifest m{"1.0.1", url, sha, ""};

  for (int run = 0; run < runs; ++run) {
    const auto begin = std::chrono::steady_clock::now();
    Result<update::Installed> r = update::Install(env, update::Clock::now() + std::chrono::minutes(15), m);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!r.ok()) {
      std::fprintf(stderr, "update_download: %s\n", r.status().message().c_str());
      return 1;
    }
    const auto bytes = std::filesystem::file_size(r->path);
    std::printf("run %d: %.3f s, %.1f MiB/s, %llu bytes\n", run + 1, seconds, bytes / seconds / 1048576.0,
                static_cast<unsigned long long>(bytes));
    std::filesystem::remove_all(std::filesystem::path(r->path).parent_path());
  }
  std::printf("peak rss: %ld kB\n", StatusKB("VmHWM"));
  return 0;
}
