#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing,
# and any further packages named on the command line:
#   scripts/setup.sh [PACKAGE...]
set -euo pipefail

# libclang-rt-dev: the sanitizer and libFuzzer runtimes of whatever clang
# the release ships, so the list holds on later Debian releases too.
packages=(cmake make ninja-build g++ clang libclang-rt-dev
          libgtest-dev libgmock-dev libbenchmark-dev procps "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
