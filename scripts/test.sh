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
# (label realtime, tests/run_alone.cmake) run alone at the end, so that no
# one of them waits for the others to drain or shares the processor with a
# build. LARKSPINDLE_TEST_JOBS overrides the figure.
test_jobs=${LARKSPINDLE_TEST_JOBS:-$((jobs * 16 > 32 ? 32 : jobs * 16))}
mkdir -p build-logs
log=build-logs/test.log
: >"$log"
echo "== details in $log"

failed_any=0
start_all=$SECONDS

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Configures and builds a preset into build-logs/PRESET.log; its time in
# seconds goes to build-logs/PRESET.time, its status is the build's.
build_preset() {
    local preset=$1 start=$SECONDS result=0
    { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"build-logs/$preset.log" 2>&1 ||
        result=$?
    echo $((SECONDS - start)) >"build-logs/$preset.time"
    return $result
}

# Runs one pass of a preset's tests (extra ctest options), appending to
# its log; adds the pass's time to tested_PRESET.
declare -A tested=([release]=0 [asan]=0)
declare -A result=([release]=0 [asan]=0)
test_pass() {
    local preset=$1 start=$SECONDS
    shift
    ctest --preset "$preset" "$@" >>"build-logs/$preset.log" 2>&1 || result[$preset]=1
    tested[$preset]=$((tested[$preset] + SECONDS - start))
}

# The g++ build first; then the ASan build runs beside the g++ tests, at the
# lowest priority: the tests mostly wait, the build takes what they leave,
# and a test that wants the processor has it at once.
echo "== g++: building"
built_release=0
build_preset release || built_release=$?
echo "== clang++ ASan/UBSan: building (beside the g++ tests)"
(
    renice -n 19 -p "$BASHPID" >/dev/null
    build_preset asan
) &
asan_build=$!
if ((built_release == 0)); then
    echo "== g++: testing"
    test_pass release -j "$test_jobs" -LE realtime
fi
built_asan=0
wait "$asan_build" || built_asan=$?
if ((built_asan == 0)); then
    echo "== clang++ ASan/UBSan: testing"
    test_pass asan -j "$test_jobs" -LE realtime
fi
# Alone, nothing else running: the tests that measure real or CPU time.
if ((built_release == 0)); then
    echo "== g++: the tests that run alone"
    test_pass release -L realtime
fi
if ((built_asan == 0)); then
    echo "== clang++ ASan/UBSan: the tests that run alone"
    test_pass asan -L realtime
fi

# One line per preset: "100% tests passed, 0 tests failed out of 722",
# once for each pass, added up.
summary=()
summarise() {
    local preset=$1 title=$2 built=$3 stage_log=build-logs/$1.log lines failed total passed
    cat "$stage_log" >>"$log"
    if ((built != 0)); then
        summary+=("$(printf '%-22s build FAILED after %s' "$title" "$(duration "$(cat "build-logs/$preset.time")")")")
        tail -n 40 "$stage_log"
        failed_any=1
        return
    fi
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
        "$(duration "$(cat "build-logs/$preset.time")")" "$(duration "${tested[$preset]}")")")
    if [[ ${result[$preset]} -ne 0 || $failed != 0 ]]; then
        failed_any=1
        sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' "$stage_log"
    fi
}
summarise release "g++" "$built_release"
summarise asan "clang++ ASan/UBSan" "$built_asan"

echo
echo "== summary (details in $log)"
printf '%s\n' "${summary[@]}"
echo "all in $(duration $((SECONDS - start_all))) (the ASan build beside the g++ tests)"
exit "$failed_any"
