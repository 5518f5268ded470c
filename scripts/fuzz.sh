#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 10):
#   [FUZZ_JOBS=N] scripts/fuzz.sh [SECONDS]
# FUZZ_JOBS (default 1) targets run at a time; with more than one, each
# target's output goes to build-fuzz/logs/NAME.log and a summary of every
# target's final figures is printed at the end.
# Inputs the fuzzer finds go to build-fuzz/corpus/, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
jobs=${FUZZ_JOBS:-1}
scripts/setup.sh
CXX=clang++ CC=clang TARGET=fuzzers scripts/build.sh build-fuzz \
  -DLARKSPINDLE_FUZZ=ON -DLARKSPINDLE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
shopt -s nullglob

run_one() {
  local fuzzer=$1 name=$2
  local work=build-fuzz/corpus/$name
  mkdir -p "$work"
  local dirs=("$work")
  [[ -d tests/fuzz/corpus/$name ]] && dirs+=("tests/fuzz/corpus/$name")
  echo "== fuzzing $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 "${dirs[@]}"; then
    echo "fuzzer $name failed"
    return 1
  fi
}

status=0
if (( jobs <= 1 )); then
  for fuzzer in build-fuzz/fuzz/fuzz_*; do
    name=$(basename "$fuzzer"); name=${name#fuzz_}
    run_one "$fuzzer" "$name" || status=1
  done
  exit $status
fi

mkdir -p build-fuzz/logs
names=()
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$fuzzer"); name=${name#fuzz_}
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  rm -f "build-fuzz/logs/$name.rc"
  { rc=0; run_one "$fuzzer" "$name" || rc=$?; echo $rc >"build-fuzz/logs/$name.rc"; } \
    >"build-fuzz/logs/$name.log" 2>&1 &
  names+=("$name")
done
wait
for name in "${names[@]}"; do
  if [[ $(cat "build-fuzz/logs/$name.rc" 2>/dev/null) != 0 ]]; then
    echo "fuzzer $name failed (see build-fuzz/logs/$name.log)"
    status=1
  fi
done
for name in "${names[@]}"; do
  echo "== $name"
  grep -E '^(stat::|#[0-9]+[[:space:]]+DONE|==[0-9]+==ERROR|SUMMARY)' "build-fuzz/logs/$name.log" || true
done
exit $status
