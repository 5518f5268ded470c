#!/usr/bin/env bash
# Builds everything and runs all tests: once with g++, once with clang++
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)

echo "== g++ build and tests"
CXX=g++ CC=gcc scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== clang++ build with sanitizers and tests"
CXX=clang++ CC=clang scripts/build.sh build-asan -DLARKSPINDLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
