#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 10):
#   scripts/fuzz.sh [SECONDS]
# Inputs the fuzzer finds go to build-fuzz/corpus/, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/setup.sh
CXX=clang++ CC=clang TARGET=fuzzers scripts/build.sh build-fuzz \
  -DLARKSPINDLE_FUZZ=ON -DLARKSPINDLE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
shopt -s nullglob
status=0
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$fuzzer"); name=${name#fuzz_}
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  dirs=("$work")
  [[ -d tests/fuzz/corpus/$name ]] && dirs+=("tests/fuzz/corpus/$name")
  echo "== fuzzing $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 "${dirs[@]}"; then
    echo "fuzzer $name failed"
    status=1
  fi
done
exit $status
