#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the project needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build mold g++ pkg-config git
  # run.sh: the devnet's CA for the application (openssl x509 -hash)
  openssl
  # library stack
  libssl-dev libboost1.81-dev nlohmann-json3-dev libarchive-dev libspdlog-dev libfmt-dev
  # window and pages
  libgtk-3-dev libwebkit2gtk-4.1-dev libkainjow-mustache-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox x11-utils xclip xsel libxtst-dev
  # a private message bus for the desktop tests
  dbus-daemon dbus-bin
  python3 python3-cryptography
  # the devnet's state
  libsqlite3-dev
  # fuzz targets: clang with libFuzzer and the sanitizer run-times
  clang libclang-rt-14-dev
  # the Debian package: its dependencies (dpkg-shlibdeps), its checks
  dpkg-dev lintian appstream desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
