#!/usr/bin/env bash
# Four tasks of one project started together on a 1 GB disk image, once with
# a copy of the image per task (the client copies it into each slot as
# "vm_image.vdi"), once with the image as a shared base (base_image_file):
# prints each task's start-to-running time and the disk the four use.
#
#   [SCALE=N] scripts/bench_base_image.sh [BUILD_DIR] [SIZE_MB]
#
# SCALE (default 30) speeds up the wrapper's own waits (the once-a-second
# polls while the VM starts) through its clock seam; SCALE=1 is real time.
#
# Start-to-running: from the task's start (before the copy, when there is
# one) to the moment the VM runs ("startvm" done, in "vbox_replay.txt").
# Disk used: blocks allocated under the slots, the hypervisor home and the
# project directory while all four run. The base is a sparse file with the
# guest script in its first MiB; the copies are full copies, as a client
# writes them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mb=${2:-1024}
bin=$(cd "$build" && pwd)
scale=${SCALE:-30}
tasks=4
work=$(mktemp -d /tmp/larkspindle_bench_XXXXXX)
trap 'rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }' EXIT

now() { date +%s.%N; }
kb_used() { du -sk "$@" 2>/dev/null | awk '{s += $1} END {print s + 0}'; }

make_base() {
    # The script, padded to 1 MiB with blank lines; the rest sparse.
    local f=$1
    { printf 'log bench guest\nsleep 1000\n'; head -c $((1024 * 1024 - 27)) /dev/zero | tr '\0' '\n'; } > "$f"
    truncate -s "${size_mb}M" "$f"
}

run_mode() {
    local mode=$1 dir=$work/$1
    mkdir -p "$dir/project" "$dir/vbox/vboxsim"
    make_base "$dir/project/base.vdi"
    local job='<vbox_job>\n<job_duration>90</job_duration>\n<memory_size_mb>256</memory_size_mb>\n'
    [ "$mode" = base ] && job+='<base_image_file>base.vdi</base_image_file>\n'
    job+='</vbox_job>\n'
    local pids=()
    for i in $(seq 1 $tasks); do
        local slot=$dir/slot$i
        mkdir -p "$slot"
        printf "$job" > "$slot/vbox_job.xml"
        (
            t0=$(now)
            if [ "$mode" = copies ]; then cp --sparse=never "$dir/project/base.vdi" "$slot/vm_image.vdi"; fi
            PATH=$bin/simbin/vbox:$PATH VBOX_USER_HOME=$dir/vbox \
                "$bin/simbin/korva_client_sim" --slot "$slot" --report "$slot/report.txt" --time-limit 120 \
                --project-dir "$dir/project" --slot-number "$i" \
                -- "$bin/bin/larkspindle_fast" --time_scale "$scale" > "$slot/client.out" 2>&1 &
            client=$!
            until grep -q ' startvm ' "$slot/vbox_replay.txt" 2>/dev/null; do sleep 0.01; done
            awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.3f\n", a - b}' > "$slot/start_to_running"
            wait $client || true
        ) &
        pids+=($!)
    done
    # Disk use once all four run.
    until [ "$(cat "$dir"/slot*/start_to_running 2>/dev/null | wc -l)" -eq $tasks ]; do sleep 0.05; done
    local used
    used=$(kb_used "$dir"/slot* "$dir/vbox" "$dir/project")
    for p in "${pids[@]}"; do wait "$p" || true; done
    printf '%-7s start-to-running (s):' "$mode"
    for i in $(seq 1 $tasks); do printf ' %.2f' "$(cat "$dir/slot$i/start_to_running")"; done
    printf '   disk used while running: %d MB\n' $((used / 1024))
    for i in $(seq 1 $tasks); do
        grep -q '^finish_called=1' "$dir/slot$i/report.txt" || echo "  task $i did not finish: see $dir/slot$i" >&2
    done
}

echo "4 tasks, ${size_mb} MB base image (sparse; copies are full), wrapper clock x$scale"
run_mode copies
run_mode base
