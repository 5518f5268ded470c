#!/usr/bin/env bash
# Builds everything and runs all tests: once with g++ (the "release"
# preset, in build/), once with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer (the "asan" preset, in build-asan/). Prints a
# short summary at the end; the full output goes to build-logs/test.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# Most tests wait (for the simulated VM, the client's events, the clock), so
# they run far above the core count; those that measure real or CPU time
# (label realtime, tests/run_alone.cmake) run alone after them, so that no
# one of them waits for the others to drain. LARKSPINDLE_TEST_JOBS overrides
# the figure.
test_jobs=${LARKSPINDLE_TEST_JOBS:-$((jobs * 8 > 32 ? 32 : jobs * 8))}
mkdir -p build-logs
log=build-logs/test.log
: >"$log"
echo "== details in $log"

summary=()
failed_any=0

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# One preset: configure, build, test. Appends to the log and to the summary.
run_preset() {
    local preset=$1 title=$2 start result passed failed stage_log
    stage_log=build-logs/$preset.log
    echo "== $title: building"
    start=$SECONDS
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"$stage_log" 2>&1; then
        cat "$stage_log" >>"$log"
        summary+=("$(printf '%-22s build FAILED after %s' "$title" "$(duration $((SECONDS - start)))")")
        tail -n 40 "$stage_log"
        failed_any=1
        return
    fi
    local built=$((SECONDS - start))
    echo "== $title: testing"
    start=$SECONDS
    result=0
    ctest --preset "$preset" -j "$test_jobs" -LE realtime >>"$stage_log" 2>&1 || result=$?
    ctest --preset "$preset" -L realtime >>"$stage_log" 2>&1 || result=$?
    cat "$stage_log" >>"$log"
    local tested=$((SECONDS - start))
    # "100% tests passed, 0 tests failed out of 722", once for each pass
    local lines total
    lines=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$stage_log" || true)
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$lines" | awk '{s += $1} END {print s}')
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$lines" | awk '{s += $1} END {print s}')
    if [[ $(wc -l <<<"$lines") -ne 2 || -z $lines ]]; then
        failed="?"
        passed="?"
    else
        passed=$((total - failed))
    fi
    summary+=("$(printf '%-22s %5s passed, %3s failed   build %s, tests %s' "$title" "$passed" "$failed" \
        "$(duration "$built")" "$(duration "$tested")")")
    if [[ $result -ne 0 || $failed != 0 ]]; then
        failed_any=1
        sed -n '/The following tests FAILED:/,$p' "$stage_log"
    fi
}

run_preset release "g++"
run_preset asan "clang++ ASan/UBSan"

echo
echo "== summary (details in $log)"
printf '%s\n' "${summary[@]}"
exit "$failed_any"
