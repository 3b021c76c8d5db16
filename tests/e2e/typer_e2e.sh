#!/usr/bin/env bash
# End-to-end typing checks on a private Xvfb display:
#   Linux:   typer_linux_test types plans into xrecorder; typer_bench times
#            8192 characters into it and the recorded text must match.
#   Windows: wintyper_check types the same plans under Wine into wintarget's
#            EDIT control, then times 8192 characters, then (with the X
#            layout "de", which Wine follows) the German layout's cases.
# Builds nothing: pass the build folders (e.g. build/linux build/windows);
# "-" skips that system.
#
#   tests/e2e/typer_e2e.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
#
# Exits non-zero when any text differs or a program fails.
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD_DIR|- WINDOWS_BUILD_DIR|-" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
linux_dir=$1
windows_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quillora-typer-e2e.XXXXXX")
xvfb_pid=
recorder_pid=

cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it once it accepts clients.
Xvfb -displayfd 9 -screen 0 1024x768x24 -noreset -nolisten tcp 9>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "FAIL: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
echo "display $DISPLAY"
failed=0

if [ "$linux_dir" != "-" ]; then
  echo "== Linux"
  "$linux_dir/tests/e2e/typer_linux_test" || failed=1
  "$linux_dir/tests/e2e/xrecorder" "$work/linux-bench.txt" >"$work/recorder-ready" &
  recorder_pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/recorder-ready" 2>/dev/null && break
    sleep 0.1
  done
  if "$linux_dir/tests/e2e/typer_bench" 8192 "$work/linux-expected.txt"; then
    # The recorder writes what it receives: wait (bounded) for the whole text.
    for _ in $(seq 100); do
      cmp -s "$work/linux-expected.txt" "$work/linux-bench.txt" && break
      sleep 0.1
    done
    if cmp -s "$work/linux-expected.txt" "$work/linux-bench.txt"; then
      echo "ok    bench text arrived"
    else
      echo "FAIL  bench text differs"
      failed=1
    fi
  else
    failed=1
  fi
  kill "$recorder_pid" 2>/dev/null
  wait "$recorder_pid" 2>/dev/null
  recorder_pid=
fi

if [ "$windows_dir" != "-" ]; then
  echo "== Windows (Wine)"
  own_prefix=
  if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$work/wineprefix
    own_prefix=1
  fi
  winpath() { printf 'Z:%s' "${1//\//\\}"; }
  target=$(winpath "$(cd "$windows_dir/tests/e2e" && pwd)/wintarget.exe")
  check="$windows_dir/tests/e2e/wintyper_check.exe"
  "$root/scripts/wine-run" "$check" "$target" "$(winpath "$work")" || failed=1
  "$root/scripts/wine-run" "$check" "$target" "$(winpath "$work")" --bench || failed=1
  if setxkbmap de; then
    "$root/scripts/wine-run" "$check" "$target" "$(winpath "$work")" --german || failed=1
    setxkbmap us || failed=1
  else
    echo "FAIL  setxkbmap de"
    failed=1
  fi
  [ -n "$own_prefix" ] && wineserver -k 2>/dev/null
fi

if [ "$failed" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "all typing checks passed"
