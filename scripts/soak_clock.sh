#!/usr/bin/env bash
# Soak: JOBS jobs (default 50), each with a wall clock that someone keeps
# setting back and forth by hours while it runs:
#   scripts/soak_clock.sh [JOBS] [BUILD_DIR]
# Runs the time-scaled wrapper (30 times real speed) under the client
# simulator against the VBoxManage simulator. Each job gets its own slot and
# a random swing (1 to 6 hours either way, every 0.15 to 0.9 s of real time,
# through the test driver's --wall_clock_swing), and one of six kinds of job
# in turn: to its duration, a guest that shuts down, a guest that crashes,
# slow snapshots, a quit, a suspend and resume. Every job must end as it
# would have without the jumps, within 30 s of real time (2 to 6 s without
# them), with no command stopped at a limit and no "tool unreachable".
# The machine's own clock is never touched: only the wrapper's view of it.
# Not part of the test command: it takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-50}
build=${2:-build}
sim=$build/simbin/korva_client_sim
tool_dir=$build/simbin/vbox
wrapper=$build/bin/larkspindle_fast
for f in "$sim" "$tool_dir/VBoxManage" "$wrapper"; do
  [[ -x $f ]] || { echo "missing $f: build first (CXX=g++ CC=gcc scripts/build.sh $build)"; exit 2; }
done

root=$(mktemp -d /tmp/larkspindle_soak_clock_XXXXXX)
export VBOX_USER_HOME=$root/vbox
export PATH=$PWD/$tool_dir:$PATH
mkdir -p "$VBOX_USER_HOME/vboxsim"
cleanup() {
  for vm in $(VBoxManage -q list vms | sed -n 's/^"\(.*\)" .*/\1/p'); do
    VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1 || true
    VBoxManage -q unregistervm "$vm" --delete >/dev/null 2>&1 || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

scale=30
value() { sed -n "s/^$1=//p" "$2" | head -n 1; }
log=$build/soak_clock.log
: >"$log"
failed=0 slowest=0 total=0
declare -A ended=()
start=$(date +%s.%N)

for ((i = 1; i <= jobs; i++)); do
  slot=$root/slot_$i
  mkdir -p "$slot"
  report=$root/report_$i.txt
  hours=$((1 + RANDOM % 6))
  period=$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.15 + 0.75 * r / 32767 }')
  job="<job_duration>60</job_duration>" guest="sleep 1000" client=() faults="" want_status=0 want_temp=0 want_log="called korva_finish(0)"
  case $((i % 6)) in
    0) kind=duration ;;
    1) kind=shutdown job="" guest=$'sleep 1\nshutdown' want_log="Virtual machine exited." ;;
    2) kind=crash job="" guest=$'sleep 1\ncrash aborted' want_status=194 want_log="VM Premature Shutdown Detected." ;;
    3) kind=snapshots
       job="<job_duration>2100</job_duration><minimum_checkpoint_interval>20</minimum_checkpoint_interval>"
       guest="sleep 10000" client=(--checkpoint-period 10) faults="hang * 0.3 snapshot take" want_log="Checkpoint completed."
       echo "2000.000000 0.000000 0 0" >"$slot/vbox_checkpoint.txt" ;;
    4) kind=quit job="" guest="sleep 1000" client=(--at 1 quit) want_temp=1 want_log="Powering off VM." ;;
    5) kind=suspend client=(--at 0.5 suspend --at 1.5 resume) want_log="new = 'running')" ;;
  esac
  printf '<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n%s\n</vbox_job>\n' "$job" >"$slot/vbox_job.xml"
  printf '%s\n' "$guest" >"$slot/vm_image.vdi"
  printf '%s\n' "$faults" >"$VBOX_USER_HOME/vboxsim/faults"
  "$sim" --slot "$slot" --slot-number "$i" --report "$report" --time-limit 120 --events-after-other-pid \
    "${client[@]}" -- "$PWD/$wrapper" --time_scale $scale --wall_clock_swing $((hours * 3600)) "$period" \
    >/dev/null 2>&1 || true
  status=$(value exit_status "$report") timed_out=$(value timed_out "$report") elapsed=$(value elapsed "$report")
  temp=$(value temporary_exit_present "$report")
  problems=""
  [[ $timed_out == 0 ]] || problems+=" timed out;"
  [[ $status == "$want_status" ]] || problems+=" exit status $status (wanted $want_status);"
  [[ $temp == "$want_temp" ]] || problems+=" temporary exit '$(value temporary_exit "$report")';"
  grep -qF -- "$want_log" "$slot/stderr.txt" || problems+=" no '$want_log' in the log;"
  grep -q "unreachable" "$slot/stderr.txt" && problems+=" 'tool unreachable';"
  grep -q "did not finish within" "$slot/stderr.txt" && problems+=" a command stopped at its limit;"
  awk -v e="$elapsed" 'BEGIN { exit !(e < 30) }' || problems+=" took ${elapsed} s;"
  ended[$kind]=$(( ${ended[$kind]:-0} + 1 ))
  awk -v e="$elapsed" -v m="$slowest" 'BEGIN { exit !(e > m) }' && slowest=$elapsed
  total=$(awk -v a="$total" -v e="$elapsed" 'BEGIN { print a + e }')
  echo "job $i: $kind, swing ${hours} h every ${period} s, exit $status, temporary $temp, ${elapsed} s${problems:+ FAILED:$problems}" >>"$log"
  if [[ -n $problems ]]; then
    failed=$((failed + 1))
    kept=$build/soak_clock_failed_$i
    rm -rf "$kept"
    cp -r "$slot" "$kept" 2>/dev/null || true
    echo "job $i ($kind, ${hours} h every ${period} s) FAILED:$problems (slot kept in $kept)"
  fi
  (( i % 10 == 0 )) && echo "jobs $i, failed $failed"
  rm -rf "$slot"
done
end=$(date +%s.%N)

running=$(VBoxManage -q list runningvms | grep -c . || true)
echo "== soak figures"
echo "jobs: $jobs, failed: $failed; by kind:$(for k in "${!ended[@]}"; do printf ' %s %s' "$k" "${ended[$k]}"; done)"
echo "real time per job: mean $(awk -v t="$total" -v n="$jobs" 'BEGIN { printf "%.2f", t / n }') s, slowest $slowest s"
echo "VMs running at the end: $running"
echo "per-job log: $log"
echo "wall time: $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }') s"
if (( failed == 0 && running == 0 )); then echo "soak: PASSED"; else echo "soak: FAILED"; exit 1; fi
