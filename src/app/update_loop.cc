// The update check in the background and the installation of a published
// update (the tray's "Install update" item).
#include <chrono>

#include "app/app.h"
#include "build_settings.h"
#include "update/update.h"

namespace quillora::app {
namespace {

constexpr auto kCheckDeadline = std::chrono::seconds(60);
constexpr auto kInstallDeadline = std::chrono::minutes(15);

}  // namespace

bool App::ChecksForUpdates() {
  // App-store builds are updated by the store, Linux builds by the system's
  // packages.
  return build::kSelfUpdate && !IsStoreChannel();
}

void App::UpdateLoop() {
  // 2 minutes and 12 hours in the product (build settings).
  const std::chrono::seconds first_check(build::kFirstUpdateCheckSeconds);
  const std::chrono::seconds check_every(build::kUpdateCheckEverySeconds);
  if (WaitForStop(first_check)) return;
  auto next = std::chrono::steady_clock::now() + check_every;
  for (;;) {
    Result<std::optional<update::Manifest>> found =
        update::Check(update_env_, update::Clock::now() + kCheckDeadline, build::kVersion);
    // An error changes nothing; none withdraws a version published earlier.
    if (found.ok()) srv_->SetUpdate(*found);
    // A check that outlasts one or more periods does not make them up: the
    // next check waits for the first period boundary after it ends.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += check_every;
    if (WaitForStop(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
    next += check_every;
  }
}

Status App::InstallUpdate() {
  const std::optional<update::Manifest> m = srv_->Update();  // one complete copy
  if (!m) return Status::Error("no update available");
  Result<update::Installed> r = update::Install(update_env_, update::Clock::now() + kInstallDeadline, *m);
  if (!r.ok()) return r.status();
  return Status::OK();
}

}  // namespace quillora::app
