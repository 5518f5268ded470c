#!/usr/bin/env bash
# Soak: one job in one slot, killed with SIGKILL at random moments and
# started again, KILLS times (default 200), then run to its end:
#   scripts/soak_kills.sh [KILLS] [BUILD_DIR]
# Runs the time-scaled wrapper (300 times real speed) under the client
# simulator against the VBoxManage simulator. After every run it checks
# that the checkpoint file, when there is one, holds its four numbers, that
# the hypervisor knows at most one VM, and it records how the run ended.
# At the end: the job must have finished with status 0, every run that
# finished it must have reported the same CPU time (counted once, never
# added again by a restart), and nothing may be left running.
# Not part of the test command: it takes several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
build=${2:-build}
sim=$build/simbin/korva_client_sim
tool_dir=$build/simbin/vbox
wrapper=$build/bin/larkspindle_fast
for f in "$sim" "$tool_dir/VBoxManage" "$wrapper"; do
  [[ -x $f ]] || { echo "missing $f: build first (CXX=g++ CC=gcc scripts/build.sh $build)"; exit 2; }
done

root=$(mktemp -d /tmp/larkspindle_soak_XXXXXX)
slot=$root/slot
export VBOX_USER_HOME=$root/vbox
export PATH=$PWD/$tool_dir:$PATH
mkdir -p "$slot" "$VBOX_USER_HOME/vboxsim"
cleanup() {
  for vm in $(VBoxManage -q list vms | sed -n 's/^"\(.*\)" .*/\1/p'); do
    VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1 || true
    VBoxManage -q unregistervm "$vm" --delete >/dev/null 2>&1 || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

scale=300
cat >"$slot/vbox_job.xml" <<'EOF'
<vbox_job>
<memory_size_mb>256</memory_size_mb>
<job_duration>150000</job_duration>
<minimum_checkpoint_interval>60</minimum_checkpoint_interval>
</vbox_job>
EOF
# The guest works (burns CPU) for the whole job.
echo "burn 100000" >"$slot/vm_image.vdi"

value() { sed -n "s/^$1=//p" "$2" | head -n 1; }
number_in_status() { sed -n "s/.*<$1>\([^<]*\)<.*/\1/p" <<<"$2"; }

# One line per run.
log=$build/soak_kills.log
: >"$log"
runs=0 killed=0 ended_self=0 temporary=0 finishes=0 bad_checkpoints=0 max_vms=0
finish_statuses="" finish_cpus="" start=$(date +%s.%N)
run_once() {  # $1: kill moment in seconds, or "" for none
  local report=$root/report.txt events=()
  [[ -n $1 ]] && events=(--at "$1" signal=9)
  runs=$((runs + 1))
  "$sim" --slot "$slot" --report "$report" --time-limit 300 --checkpoint-period 30 \
    "${events[@]}" -- "$PWD/$wrapper" --time_scale $scale >/dev/null 2>&1 || true
  local signal status fin tmp
  signal=$(value exit_signal "$report"); status=$(value exit_status "$report")
  fin=$(value finish_called "$report"); tmp=$(value temporary_exit_present "$report")
  if [[ $signal == 9 ]]; then
    killed=$((killed + 1))
  else
    ended_self=$((ended_self + 1))
    [[ $tmp == 1 ]] && temporary=$((temporary + 1))
    if [[ $fin == 1 || ( $tmp == 0 && $status != 0 ) ]]; then
      finishes=$((finishes + 1))
      finish_statuses+="$status "
      finish_cpus+="$(value current_cpu_time "$report") "
    fi
  fi
  if [[ -f $slot/vbox_checkpoint.txt ]] &&
     ! awk 'NF != 4 || $1 !~ /^[0-9.]+$/ || $2 !~ /^[0-9.]+$/ { bad = 1 } END { exit bad }' \
       "$slot/vbox_checkpoint.txt"; then
    bad_checkpoints=$((bad_checkpoints + 1))
    echo "run $runs: bad checkpoint: $(cat "$slot/vbox_checkpoint.txt")"
  fi
  local vms
  vms=$(VBoxManage -q list vms | grep -c . || true)
  (( vms > max_vms )) && max_vms=$vms
  echo "run $runs: kill at ${1:-never}, signal $signal, status $status, finish $fin, temporary $tmp," \
    "checkpoint '$(cat "$slot/vbox_checkpoint.txt" 2>/dev/null)', vms $vms," \
    "reason '$(value temporary_exit "$report")'" >>"$log"
  rm -f "$slot/korva_temporary_exit" "$slot/korva_finish_called"
}

while (( killed < kills )); do
  # A moment up to 4 s after the start: start-up, supervision, snapshots,
  # the clean-up and finish once the job reaches its end.
  # Once the job has ended, a restart only finishes it, within about a
  # tenth of a second at this speed: the kills then come within that time.
  span=3.95
  [[ -f $slot/vbox_ending.txt ]] && span=0.14
  moment=$(awk -v r=$RANDOM -v s=$span 'BEGIN { printf "%.3f", 0.01 + s * r / 32767 }')
  run_once "$moment"
  (( runs % 20 == 0 )) && echo "runs $runs, kills $killed, finishes $finishes"
  # A restart that only finishes the ended job is over in a few hundredths
  # of a second, so most kills then come too late: fifty of those are enough.
  (( finishes >= 50 )) && { echo "the job ended; $finishes runs finished it"; break; }
  (( runs > 3 * kills )) && { echo "too many runs without a kill"; break; }
done
# The last run goes to the end (several in a row, if it keeps ending for later).
for _ in 1 2 3 4 5; do
  run_once ""
  [[ -f $slot/vbox_ending.txt ]] && break
done
end=$(date +%s.%N)

ending=$(cat "$slot/vbox_ending.txt" 2>/dev/null || echo "none")
running=$(VBoxManage -q list runningvms | grep -c . || true)
echo "== soak figures"
echo "runs: $runs, killed with SIGKILL: $killed, ended by themselves: $ended_self (temporary exits: $temporary)"
echo "runs that finished the job: $finishes, their exit statuses:" \
  "$(tr ' ' '\n' <<<"$finish_statuses" | grep . | sort | uniq -c | tr -s ' \n' ' ')"
echo "CPU time they reported (count value):" \
  "$(tr ' ' '\n' <<<"$finish_cpus" | grep . | sort | uniq -c | tr -s ' \n' ' ')"
echo "ending record (status elapsed cpu): $ending"
echo "invalid checkpoint files seen: $bad_checkpoints; most VMs registered at once: $max_vms; VMs running at the end: $running"
echo "per-run log: $log"
echo "wall time: $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }') s"

# The guest burns one CPU while the VM runs, and job time runs $scale times
# faster: CPU time counted once comes to about elapsed / scale.
ratio=$(awk -v e="$ending" -v s=$scale 'BEGIN { split(e, f, " "); if (f[2] > 0) printf "%.2f", f[3] / (f[2] / s); else print 0 }')
echo "CPU time per second of guest run time (1 = counted once): $ratio"

ok=1
awk -v r="$ratio" 'BEGIN { exit !(r > 0.5 && r < 1.5) }' || ok=0
[[ $bad_checkpoints == 0 ]] || ok=0
(( max_vms <= 1 )) || ok=0
[[ $running == 0 ]] || ok=0
(( finishes >= 1 )) || ok=0
for s in $finish_statuses; do [[ $s == 0 ]] || ok=0; done
# Each run that finished reported the recorded CPU time (the first one's
# last report may be a moment older when the client missed the very last).
recorded_cpu=$(awk '{ print $3 }' <<<"$ending")
for c in $finish_cpus; do
  awk -v c="$c" -v r="$recorded_cpu" 'BEGIN { d = c - r; if (d < 0) d = -d; exit !(d <= 0.01 * r + 0.1) }' || ok=0
done
if (( ok )); then echo "soak: PASSED"; else echo "soak: FAILED"; exit 1; fi
