#!/usr/bin/env bash
# Installs everything the builds and tests need, from Debian packages.
# Safe to run again: apt-get skips what is installed.
#   --bench   also what the measurements in bench/ use (wrk, nginx)
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  g++-mingw-w64-x86-64-posix wine wine64 nsis
  libboost-dev nlohmann-json3-dev libstb-dev
  libgcrypt20-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  libcurl4-openssl-dev libx11-dev libxtst-dev libsystemd-dev
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-utils x11-xkb-utils xkb-data zbar-tools python3 chromium nodejs dbus openssl
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(wrk nginx) ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with some Node.js packages and separately with Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update
  sudo_if_needed apt-get install -y --no-install-recommends "${missing[@]}"
fi
