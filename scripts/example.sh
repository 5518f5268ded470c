#!/usr/bin/env bash
# Runs the example job (examples/) end to end: installs what is missing,
# builds the wrapper and both simulators, checks the job (--check), and lets
# the client simulator run the real larkspindle in a fresh slot directory
# against the VBoxManage simulator, printing the wrapper's log as it runs and
# the outcome at the end.
#   scripts/example.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build}

scripts/setup.sh
echo "== building the wrapper and the simulators in $build"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target larkspindle korva_client_sim vboxsim_VBoxManage

echo "== checking the example job (larkspindle --check examples)"
"$top/$build/bin/larkspindle" --check examples

work=$(mktemp -d "${TMPDIR:-/tmp}/larkspindle_example.XXXXXX")
slot=$work/slot
export VBOX_USER_HOME=$work/virtualbox
export PATH="$top/$build/simbin/vbox:$PATH"
mkdir -p "$slot" "$VBOX_USER_HOME"

cleanup() {
    # Nothing of the example may keep running: power off and remove any VM
    # the simulator still knows, then the work directory.
    if [[ -n ${tail_pid:-} ]]; then kill "$tail_pid" 2>/dev/null || true; fi
    VBoxManage -q list vms 2>/dev/null | sed -n 's/^"\(.*\)" {.*}$/\1/p' | while read -r vm; do
        VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1 || true
        VBoxManage -q unregistervm "$vm" --delete >/dev/null 2>&1 || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

echo "== running the example job in $slot"
"$top/$build/simbin/korva_client_sim" --slot "$slot" \
    --copy examples/vbox_job.xml --copy examples/vm_image.vdi --copy examples/input.txt \
    --report "$work/report.txt" --time-limit 300 \
    -- "$top/$build/bin/larkspindle" &
client=$!

# The wrapper's log is "stderr.txt" in the slot; follow it while it runs.
while [[ ! -e $slot/stderr.txt ]] && kill -0 "$client" 2>/dev/null; do sleep 0.2; done
tail -n +1 -F "$slot/stderr.txt" 2>/dev/null &
tail_pid=$!
status=0
wait "$client" || status=$?
sleep 0.5
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
tail_pid=

value() { sed -n "s/^$1=//p" "$work/report.txt" | head -n 1; }
echo
echo "== outcome"
if [[ ! -s $work/report.txt ]]; then
    echo "the client simulator wrote no report (status $status)"
    exit 1
fi
echo "exit status:      $(value exit_status)"
echo "finished:         $( [[ $(value finish_called) == 1 ]] && echo yes || echo no)"
if [[ $(value temporary_exit_present) == 1 ]]; then
    echo "temporary exit:   $(value temporary_exit)"
fi
printf 'fraction done:    %.2f\n' "$(value fraction_done)"
printf 'CPU time:         %.2f s\n' "$(value current_cpu_time)"
sed -n 's/^trickle=/trickle message:  /p' "$work/report.txt"
if [[ $(value exit_status) == 0 && $(value finish_called) == 1 ]]; then
    echo "the example job succeeded"
else
    echo "the example job did not succeed"
    exit 1
fi
