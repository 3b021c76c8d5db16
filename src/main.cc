// Quillora for PC: types barcode scans from paired phones into the window
// that has the keyboard focus.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/command_line.h"
#include "base/json_text.h"
#include "config/config.h"
#include "sys/sys.h"

namespace quillora {
namespace {

constexpr char kTitle[] = "Quillora for PC";
constexpr char kInstanceFile[] = "instance.json";
// How long the end of the program waits for request handlers and
// background work (a scan being typed, a usage count on a slow network).
constexpr std::chrono::seconds kShutdownLimit{5};
// The same for the end that an installed update asks for: the installer
// waits for this process, and the user for the new version.
constexpr std::chrono::milliseconds kUpdateShutdownLimit{1500};

// Shows a start failure. Standard error also gets it, for people starting
// the program from a terminal.
void Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  sys::ShowMessage(kTitle, text);
}

// A second start: open the running instance's page when its address is
// known, by the same road as the first start; nothing is shown otherwise.
int HandOver(const std::string& dir, const std::string& instance_path) {
  Result<std::string> text = sys::ReadFile(instance_path);
  if (!text.ok()) return 0;
  Result<Json> j = ParseJson(*text);
  if (!j.ok() || !j->is_object()) return 0;
  std::string url;
  if (!ReadMember(*j, "URL", &url).ok() || url.empty()) return 0;
  (void)sys::OpenPrivateLink(url, dir);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  const app::ParsedCommandLine cl = app::ParseCommandLine(args);
  if (cl.outcome == app::ParsedCommandLine::Outcome::kHelp) {
    std::fputs(app::Usage().c_str(), stderr);
    return 0;
  }
  if (cl.outcome == app::ParsedCommandLine::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", cl.error.c_str(), app::Usage().c_str());
    return 2;
  }
  const app::Options& opt = cl.options;
  const std::string dir = opt.data.empty() ? config::Dir() : opt.data;
  const std::string instance_path = sys::JoinPath(dir, kInstanceFile);

  sys::InstanceLock lock = sys::SingleInstance();
  if (!lock.first) return HandOver(dir, instance_path);
  // From here a stop request must end the program through its shutdown,
  // even one sent as soon as the ports answer.
  sys::CatchInterrupts();

  Result<std::unique_ptr<app::App>> made = app::App::New(dir);
  if (!made.ok()) {
    Fail("Quillora couldn't start: " + made.status().message());
    return 1;
  }
  app::App& a = **made;
  if (Status s = a.Start(); !s.ok()) {
    Fail(s.message());
    return 1;
  }

  Json instance = Json::object();
  instance["URL"] = a.URL("");
  (void)sys::WriteFileAtomic(instance_path, JsonCompact(instance));  // a later start then finds no address

  if (!opt.background) a.OpenPage(a.Cfg().Get().phones.empty() ? "pair" : "");

  if (opt.no_tray) {
    sys::WaitForInterrupt();
  } else {
    a.RunTray();
  }
  const auto stopping = std::chrono::steady_clock::now();
  const bool drained = a.Shutdown(a.QuitForUpdate() ? kUpdateShutdownLimit : kShutdownLimit);
  if (a.QuitForUpdate()) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping);
    a.TextLog().Print("stopped for the update in " + std::to_string(took.count()) + " ms");
  }
  if (!drained) {
    // Destroying the App would wait for that work without a limit; every
    // change is on disk, so the process ends here instead.
    a.TextLog().Print("stopping: background work did not end in time; ending without waiting for it");
    std::_Exit(0);
  }
  if (lock.release) lock.release();
  return 0;
}

}  // namespace
}  // namespace quillora

int main(int argc, char** argv) { return quillora::Run(quillora::sys::Arguments(argc, argv)); }
