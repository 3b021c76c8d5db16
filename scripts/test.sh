#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux unit tests, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows unit tests
# under Wine, and the process-level tests of both programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

[ "${QUILLORA_SKIP_SETUP:-}" = 1 ] || scripts/setup.sh

export WINEPREFIX="${WINEPREFIX:-$(mktemp -d /tmp/quillora-wine.XXXXXX)}"
export WINEDEBUG=-all
export QUILLORA_NO_PING=1

step() { printf '\n==== %s\n' "$*"; }

for preset in linux linux-asan windows; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
done

for preset in linux linux-asan windows; do
  step "unit tests: $preset"
  ctest --preset "$preset" -j"$jobs" --timeout 600
done

step "process tests: linux"
/usr/bin/python3 "$root/tests/process_test.py" --target linux
step "process tests: windows (wine)"
/usr/bin/python3 "$root/tests/process_test.py" --target windows

step "installer (wine)"
/usr/bin/python3 "$root/tests/update_test.py"

step "typing checks (Xvfb; Wine)"
tests/e2e/typer_e2e.sh build/linux build/windows

if [ -x tests/page/run.sh ]; then
  step "settings page in headless Chromium"
  tests/page/run.sh build/linux/quillora build/linux/tools/phone/quillora-phone
fi
