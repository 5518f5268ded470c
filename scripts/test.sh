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
test_jobs=${LARKSPINDLE_TEST_JOBS:-$((jobs * 12 > 32 ? 32 : jobs * 12))}
mkdir -p build-logs
log=build-logs/test.log
: >"$log"
echo "== details in $log"

failed_any=0
start_all=$SECONDS

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Configures and builds a preset (the output to build-logs/PRESET.log),
# at the niceness given (default 0); its status is the build's.
build_preset() {
    local preset=$1 niceness=${2:-0}
    nice -n "$niceness" bash -c "cmake --preset $preset && cmake --build --preset $preset -j $jobs" \
        >>"build-logs/$preset.log" 2>&1
}

# Runs one pass of a preset's tests (extra ctest options), appending to
# its log; adds the pass's time to tested[PRESET].
declare -A built=([release]=0 [asan]=0) tested=([release]=0 [asan]=0)
declare -A result=([release]=0 [asan]=0)
test_pass() {
    local preset=$1 start=$SECONDS
    shift
    ctest --preset "$preset" "$@" >>"build-logs/$preset.log" 2>&1 || result[$preset]=1
    tested[$preset]=$((tested[$preset] + SECONDS - start))
}

# The g++ build first; then the ASan build starts beside the g++ tests, at
# the lowest priority: the tests mostly wait, the build takes what they
# leave, and a test that wants the processor has it at once (even one that
# measures CPU time: a nice-19 process gets less than 2 % beside it). Once
# those tests are done, a build still running is interrupted and carried on
# at the normal priority (ninja keeps what it finished).
echo "== g++: building"
: >build-logs/release.log
: >build-logs/asan.log
start=$SECONDS
built_release=0
build_preset release || built_release=$?
built[release]=$((SECONDS - start))
echo "== clang++ ASan/UBSan: building (beside the g++ tests)"
start=$SECONDS
# A session of its own, so that its compilers stop with it.
setsid bash -c "$(declare -f build_preset); jobs=$jobs; build_preset asan 19" &
asan_build=$!
# Out of reach of the terminal's ^C: stopped with this script.
trap 'kill -INT -- "-$asan_build" 2>/dev/null || true' EXIT
if ((built_release == 0)); then
    echo "== g++: testing"
    test_pass release -j "$test_jobs" -LE realtime
    test_pass release -L realtime
fi
built_asan=0
if kill -0 "$asan_build" 2>/dev/null; then
    kill -INT -- "-$asan_build" 2>/dev/null || true
    wait "$asan_build" || true
    echo "== clang++ ASan/UBSan: building on at the normal priority"
    build_preset asan || built_asan=$?
else
    wait "$asan_build" || built_asan=$?
fi
trap - EXIT
built[asan]=$((SECONDS - start))
if ((built_asan == 0)); then
    echo "== clang++ ASan/UBSan: testing"
    test_pass asan -j "$test_jobs" -LE realtime
    test_pass asan -L realtime
fi

# One line per preset: "100% tests passed, 0 tests failed out of 722",
# once for each pass, added up.
summary=()
summarise() {
    local preset=$1 title=$2 build_status=$3 stage_log=build-logs/$1.log lines failed total passed
    cat "$stage_log" >>"$log"
    if ((build_status != 0)); then
        summary+=("$(printf '%-22s build FAILED after %s' "$title" "$(duration "${built[$preset]}")")")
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
        "$(duration "${built[$preset]}")" "$(duration "${tested[$preset]}")")")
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
