#!/usr/bin/env bash
# The Windows build's tests, run under Wine (Debian's wine64, 8.0):
#   scripts/test-windows.sh [DIR]      (default: build-windows)
# Cross-builds first (scripts/build-windows.sh), then runs every test
# program of DIR/product/unit-tests/ in a Wine prefix of its own
# (DIR/wineprefix), each bounded in time; fails when any program fails,
# times out or runs no test at all.
#
# What Wine cannot show, and how it is covered instead:
#  - Wine's CommandLineToArgvW and its C runtime's splitter are Wine's
#    re-implementations of Microsoft's: the quoting tests also parse the
#    lines of Microsoft's own documented examples, so a splitter that
#    departed from Windows would fail there.
#  - Wine runs every process as one user with no integrity levels, and its
#    registry is the prefix's: the install-directory lookup is tested with a
#    key the test writes into the prefix (it is skipped on a real Windows
#    machine, where it would change the machine).
#  - Wine 8's CreateSymbolicLinkW reports success and leaves no entry a
#    Windows program can see (and Wine shows a Unix link as the file it
#    points to), so no reparse point can be planted: the cases of a link
#    planted in the slot (read refused, own file and atomic replacement not
#    written through) skip under Wine and run on Windows with developer
#    mode or the link privilege.
#  - Wine gives a program started without a window no console to send
#    Ctrl-C or Ctrl-Break on (GenerateConsoleCtrlEvent fails), so the case
#    of a console event reaching the runtime's end-request handler skips
#    under Wine; which event becomes which signal is a table that runs.
#  - The simulator's VM leaves the caller's job (CREATE_BREAKAWAY_FROM_JOB)
#    where the job allows it, as the real VM, a child of the hypervisor's
#    service, is never in it; the comparison with the Linux build runs it
#    outside any job.
#  - Wine 8 lets a directory be renamed while a handle without
#    FILE_SHARE_DELETE is held on it, which Windows refuses: the case that
#    the shared directory's walk keeps every directory on the way in place
#    skips under Wine (its other rules, no link and no file on the way, run).
#  - lib/'s own tests are the Linux files: a case about what Windows itself
#    lacks (FIFOs, signals, POSIX permission bits and owners, zombies, a
#    current directory deeper than MAX_PATH) skips on Windows with its
#    reason. The client mutex's cases, which need a process each (ctest
#    gives one per case on Linux), run in a death test's child process.
# Any such skip is printed and never counted as passed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${1:-build-windows}
[[ $dir = /* ]] || dir=$top/$dir
start=$SECONDS

scripts/setup.sh wine64 wine
scripts/build-windows.sh "$dir"

wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[[ -n $wineserver ]] || wineserver=$(dirname "$wine")/wineserver
export WINEPREFIX=$dir/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEARCH=win64
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "== making the Wine prefix $WINEPREFIX"
    timeout 180 "$wine" wineboot --init >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log"; exit 1; }
fi
# The prefix's own server goes with the script, whatever happens.
trap 'timeout 30 "$wineserver" -k >/dev/null 2>&1 || true' EXIT

failed=()
passed_cases=0
skipped_cases=0
for exe in "$dir"/product/unit-tests/*.exe; do
    name=$(basename "$exe" .exe)
    log=$dir/test-logs/$name.log
    mkdir -p "$dir/test-logs"
    rc=0
    (cd "$dir/product/unit-tests" && timeout 300 "$wine" "$exe" --gtest_color=no >"$log" 2>&1) || rc=$?
    cases=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' "$log" | tail -n 1)
    skips=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?.*/\1/p' "$log" | tail -n 1)
    if [[ $rc -ne 0 || -z $cases || $cases -eq 0 ]]; then
        failed+=("$name")
        echo "== $name FAILED (exit $rc):"
        sed -n '/\[  FAILED  \]\|Failure\|error/p' "$log" | head -n 60
        [[ $rc -eq 124 ]] && echo "   (stopped after 300 s)"
        continue
    fi
    passed_cases=$((passed_cases + cases))
    skipped_cases=$((skipped_cases + ${skips:-0}))
    echo "   $name: $cases passed${skips:+, $skips skipped (not counted)}"
    grep -E '^\[  SKIPPED \] [A-Za-z]' "$log" | sed 's/^/      /' || true
done

# The VBoxManage simulator's Windows build against its Linux build: the same
# commands, the same output byte for byte (tests/windows/sim_cases.txt),
# the VM processes included (started with CreateProcessW, paused by
# suspension, asked to power off or save through events).
linux_sim=$top/build/simbin/vbox/VBoxManage
if [[ ! -x $linux_sim ]]; then
    echo "== building the Linux simulator for the comparison"
    run_logged_sim() { "$@" >"$dir/linux-sim.log" 2>&1 || { cat "$dir/linux-sim.log"; exit 1; }; }
    run_logged_sim cmake --preset release
    run_logged_sim cmake --build --preset release --target vboxsim_VBoxManage
fi
log=$dir/test-logs/sim_differential.log
rc=0
tests/windows/sim_differential.sh "$linux_sim" "$dir/product/simbin/vbox/VBoxManage.exe" "$wine" >"$log" 2>&1 || rc=$?
cases=$(sed -nE 's/^simulator differential: ([0-9]+) passed.*/\1/p' "$log")
if [[ $rc -ne 0 || -z $cases || $cases -eq 0 ]]; then
    failed+=(sim_differential)
    echo "== sim_differential FAILED (exit $rc):"
    grep -v '^   same:' "$log" | head -n 120
else
    passed_cases=$((passed_cases + cases))
    echo "   sim_differential: $cases passed"
fi

echo "== Windows tests under Wine: $passed_cases cases passed, $skipped_cases skipped, ${#failed[@]} programs failed ($((SECONDS - start)) s)"
((${#failed[@]} == 0))
