#!/usr/bin/env bash
# Sets up, builds and runs the Linux program; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target quillora -j"$(nproc)"
exec build/linux/quillora "$@"
