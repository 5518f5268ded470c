#!/usr/bin/env bash
# The work a volunteer's quits cost, without and with save_state_on_quit:
# a simulated week of a volunteer who quits twice a day (14 sessions of 1 to
# 6 hours, the same lengths in both modes), the real larkspindle against the
# simulators. Prints, per mode, the job time lost at each quit (the elapsed
# time at the quit minus the elapsed time the next run goes on from) and
# the work saved per quit and per week.
#
#   [SCALE=N] [SESSIONS=N] [SEED=N] scripts/bench_save_state.sh [BUILD_DIR]
#
# SCALE (default 1200: an hour of job time is 3 s) speeds up the wrapper's
# clock through its clock seam. The job checkpoints at the default interval
# (600 s, plus the random offset of the first snapshot of each run); the
# guest only sleeps, so the job's work is its elapsed time. The elapsed time
# at a quit is read from the client's last status report (progress times
# the job's duration of 30 days: to about 3 s); where the next run goes on
# from is the checkpoint it restores, or the saved state it resumes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build" && pwd)
scale=${SCALE:-1200}
sessions=${SESSIONS:-14}
seed=${SEED:-22}
duration=2592000
work=$(mktemp -d /tmp/larkspindle_bench_save_XXXXXX)
trap 'rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }' EXIT

# Session lengths in job seconds, 1 to 6 hours, the same for both modes.
mapfile -t lengths < <(awk -v n="$sessions" -v s="$seed" 'BEGIN { srand(s); for (i = 0; i < n; i++) printf "%d\n", 3600 + rand() * 5 * 3600 }')

field() { sed -n "s/^$1=//p" "$2" | head -n 1; }

# Elapsed time of the checkpoint file (0 when there is none).
checkpoint_elapsed() { awk '{print $1 + 0; exit}' "$1/vbox_checkpoint.txt" 2>/dev/null || echo 0; }

run_mode() {
    local mode=$1 dir=$work/$1
    local slot=$dir/slot home=$dir/vbox
    mkdir -p "$slot" "$home/vboxsim"
    local flag=""
    [ "$mode" = save ] && flag="<save_state_on_quit/>"
    printf '<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n<job_duration>%s</job_duration>\n%s\n</vbox_job>\n' \
        "$duration" "$flag" > "$slot/vbox_job.xml"
    printf 'log bench guest\nsleep 10000000\n' > "$slot/vm_image.vdi"
    local quit_elapsed=() start_elapsed=() resumed=0
    # One run more than sessions: the last one only shows where the job
    # goes on from after the last quit.
    for i in $(seq 0 "$sessions"); do
        local length=${lengths[$i]:-60}
        local at
        at=$(awk -v l="$length" -v s="$scale" 'BEGIN {printf "%.3f", l / s}')
        local log_before=0
        [ -f "$slot/stderr.txt" ] && log_before=$(wc -c < "$slot/stderr.txt")
        local from
        from=$(checkpoint_elapsed "$slot")
        PATH=$bin/simbin/vbox:$PATH VBOX_USER_HOME=$home \
            "$bin/simbin/korva_client_sim" --slot "$slot" --report "$dir/report.txt" --time-limit 600 \
            --checkpoint-period 60 --events-after-other-pid --at "$at" quit \
            -- "$bin/bin/larkspindle_fast" --time_scale "$scale" > "$dir/client.out" 2>&1 || true
        local resumed_at
        resumed_at=$(tail -c +$((log_before + 1)) "$slot/stderr.txt" |
            sed -n "s/.*Resumed the VM's saved state: elapsed time \([0-9.]*\).*/\1/p" | head -n 1)
        if [ -n "$resumed_at" ]; then
            from=$resumed_at
            resumed=$((resumed + 1))
        fi
        start_elapsed+=("$from")
        local frac
        frac=$(field fraction_done "$dir/report.txt")
        quit_elapsed+=("$(awk -v f="${frac:-0}" -v d="$duration" 'BEGIN {printf "%.1f", f * d}')")
        if [ "$(field temporary_exit_present "$dir/report.txt")" != 1 ]; then
            echo "run $i of mode $mode did not end in a temporary exit; see $dir" >&2
            trap - EXIT
            exit 1
        fi
    done
    local lost=()
    for i in $(seq 0 $((sessions - 1))); do
        lost+=("$(awk -v q="${quit_elapsed[$i]}" -v s="${start_elapsed[$((i + 1))]}" 'BEGIN {l = q - s; if (l < 0) l = 0; printf "%.1f", l}')")
    done
    printf '%s\n' "${lost[@]}" > "$dir/lost"
    local total
    total=$(awk '{s += $1} END {printf "%.1f", s}' "$dir/lost")
    printf '%-10s quits %2d  resumed %2d  lost per quit: mean %7.1f s  max %7.1f s  per week %8.1f s (%.2f h)\n' \
        "$mode" "$sessions" "$resumed" \
        "$(awk -v n="$sessions" '{s += $1} END {printf "%.1f", s / n}' "$dir/lost")" \
        "$(awk 'BEGIN {m = 0} {if ($1 > m) m = $1} END {printf "%.1f", m}' "$dir/lost")" \
        "$total" "$(awk -v t="$total" 'BEGIN {printf "%.2f", t / 3600}')"
    echo "$total" > "$dir/total"
    # Nothing of the home may outlive the bench.
    PATH=$bin/simbin/vbox:$PATH VBOX_USER_HOME=$home "$bin/simbin/vbox/VBoxManage" -q list vms |
        sed -n 's/^"\(.*\)".*/\1/p' | while read -r vm; do
            PATH=$bin/simbin/vbox:$PATH VBOX_USER_HOME=$home "$bin/simbin/vbox/VBoxManage" -q controlvm "$vm" poweroff > /dev/null 2>&1 || true
            PATH=$bin/simbin/vbox:$PATH VBOX_USER_HOME=$home "$bin/simbin/vbox/VBoxManage" -q discardstate "$vm" > /dev/null 2>&1 || true
            PATH=$bin/simbin/vbox:$PATH VBOX_USER_HOME=$home "$bin/simbin/vbox/VBoxManage" -q unregistervm "$vm" --delete > /dev/null 2>&1 || true
        done
}

week=$(printf '%s\n' "${lengths[@]}" | awk '{s += $1} END {printf "%.1f", s / 3600}')
echo "A week of $sessions sessions ($week h of running job in all, 1 to 6 h each), a quit after each;"
echo "minimum_checkpoint_interval 600 s; time $scale times real speed."
run_mode poweroff
run_mode save
awk -v a="$(cat "$work/poweroff/total")" -v b="$(cat "$work/save/total")" -v n="$sessions" 'BEGIN {
    printf "work saved by save_state_on_quit: %.1f s per quit, %.1f s (%.2f h) per week\n", (a - b) / n, a - b, (a - b) / 3600 }'
