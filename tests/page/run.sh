#!/bin/sh
# Runs the settings-page tests in headless Chromium against the real program.
# Usage: tests/page/run.sh [QUILLORA_BINARY [PHONE_SIMULATOR]]
# Defaults: build/linux/quillora and build/linux/tools/phone/quillora-phone.
# Needs Debian's chromium (/usr/bin/chromium) and node; the program uses the
# fixed ports 8790 and 8791, so nothing else may hold them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
abs() { case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac; }

QUILLORA_BIN=$(abs "${1:-$root/build/linux/quillora}")
QUILLORA_PHONE=$(abs "${2:-$root/build/linux/tools/phone/quillora-phone}")
export QUILLORA_BIN QUILLORA_PHONE

for f in "$QUILLORA_BIN" "$QUILLORA_PHONE" /usr/bin/chromium; do
  if [ ! -x "$f" ]; then
    echo "run.sh: $f is missing or not executable" >&2
    exit 1
  fi
done

cd "$here"
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  # playwright-core never fetches a browser; the flag makes sure of it.
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund
  else
    npm install --no-audit --no-fund
  fi
fi

exec node --test --test-concurrency=1 page.test.mjs
