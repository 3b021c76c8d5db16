#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux unit tests, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows unit tests
# under Wine, a short run of every fuzz target, and the process-level tests
# of both programs. Nothing may be skipped: a test whose tool (Xvfb,
# zbarimg, Chromium, Wine, dbus) is missing fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

[ "${QUILLORA_SKIP_SETUP:-}" = 1 ] || scripts/setup.sh

export WINEPREFIX="${WINEPREFIX:-$(mktemp -d /tmp/quillora-wine.XXXXXX)}"
export WINEDEBUG=-all
export QUILLORA_NO_PING=1
# A skipped test passes the run with nothing checked: refuse skips.
export QUILLORA_NO_SKIP=1

step() { printf '\n==== %s\n' "$*"; }

# Starts a private X display in $display for the Windows unit tests: Wine
# makes windows only on a display. Xvfb writes the number it picked once it
# accepts clients.
xvfb_pid=
display=
cleanup() { [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
start_display() {
  local file
  file=$(mktemp)
  Xvfb -displayfd 9 -screen 0 1024x768x24 -noreset -nolisten tcp 9>"$file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$file" ] && break
    sleep 0.1
  done
  [ -s "$file" ] || { echo "Xvfb did not start" >&2; exit 1; }
  display=":$(head -n1 "$file")"
  rm -f "$file"
}

for preset in linux linux-asan windows; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
done

# The tests labelled e2e type into a real window: the typing checks below
# run them on a display of their own.
for preset in linux linux-asan; do
  step "unit tests: $preset"
  ctest --preset "$preset" -j"$jobs" --timeout 600 -LE e2e
done
step "unit tests: windows (wine)"
start_display
DISPLAY=$display ctest --preset windows -j"$jobs" --timeout 600

step "fuzz targets: a few seconds each on their seed corpora (clang, libFuzzer)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
ctest --preset fuzz --timeout 300

step "process tests: linux"
/usr/bin/python3 "$root/tests/process_test.py" --target linux
step "process tests: windows (wine)"
/usr/bin/python3 "$root/tests/process_test.py" --target windows

step "installer (wine)"
/usr/bin/python3 "$root/tests/update_test.py"

step "update road (wine)"
# It serves the updates on the fixed port 8443: a network of its own.
unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 "$0"/tests/update_road_test.py' "$root"

step "typing checks (Xvfb; Wine)"
tests/e2e/typer_e2e.sh build/linux build/windows

step "settings page in headless Chromium"
tests/page/run.sh build/linux/quillora build/linux/tools/phone/quillora-phone
