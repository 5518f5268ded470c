#!/usr/bin/env bash
# The VBoxManage simulator's Windows build against its Linux build: every
# case of sim_cases.txt (see there) runs with both, and each transcript
# (every command's output, errors and exit status) must be the same byte for
# byte once the case's directory, UUIDs, time stamps and the random part of
# MAC addresses are placeholders.
#   tests/windows/sim_differential.sh LINUX_VBOXMANAGE WINDOWS_VBOXMANAGE_EXE WINE [CASES]
# Wine's prefix and settings come from the environment (scripts/test-windows.sh).
# Prints "N passed, M failed" and exits non-zero when any case differs.
set -uo pipefail
linux=$1
windows=$2
wine=$3
cases=${4:-$(dirname "$0")/sim_cases.txt}
work=$(mktemp -d "${TMPDIR:-/tmp}/vboxsim-diff.XXXXXX")
# VBOXSIM_DIFF_KEEP=1 keeps the transcripts (printed at the end).
if [[ -n ${VBOXSIM_DIFF_KEEP:-} ]]; then trap 'echo "transcripts in $work"' EXIT; else trap 'rm -rf "$work"' EXIT; fi

# The directory as the build names it: /tmp/... or Z:/tmp/... (Wine's drive
# of the root).
form() { if [[ $1 = win ]]; then echo "Z:$2"; else echo "$2"; fi; }

tool() {  # KIND DIR ARGS...: runs one command of the build
    local kind=$1 dir=$2; shift 2
    if [[ $kind = win ]]; then
        VBOX_USER_HOME="Z:$dir/home" USERPROFILE="Z:$dir" timeout 60 "$wine" "$windows" "$@"
    else
        VBOX_USER_HOME="$dir/home" HOME="$dir" timeout 60 "$linux" "$@"
    fi
}

state_is() {  # KIND DIR VM STATE
    [[ $(tool "$1" "$2" showvminfo "$3" --machinereadable 2>/dev/null | sed -n 's/^VMState="\(.*\)"$/\1/p') = "$4" ]]
}

wait_until() {  # what to wait for (a command), up to 20 s
    local i
    for ((i = 0; i < 200; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    echo "!! gave up waiting: $*"
}

no_vm_process_left() { [[ -z $(ls -A "$1/home/vboxsim/monitors" 2>/dev/null) ]]; }

run_case() {  # KIND DIR PORT LINES...: the transcript on stdout
    local kind=$1 dir=$2 port=$3; shift 3
    local d line
    d=$(form "$kind" "$dir")
    mkdir -p "$dir/home" "$dir/share"
    for line in "$@"; do
        line=${line//@D@/$d}
        line=${line//@PORT1@/$((port + 1))}
        line=${line//@PORT2@/$((port + 2))}
        read -ra w <<<"$line"
        echo "\$ $line"
        case ${w[0]} in
        '!file')
            local name=${w[1]} text=${line#*"${w[1]}" }
            mkdir -p "$(dirname "$dir/$name")"
            printf '%b\n' "$text" >"$dir/$name.tmp" && mv "$dir/$name.tmp" "$dir/$name" ;;
        '!fault') mkdir -p "$dir/home/vboxsim"; echo "${line#'!fault' }" >>"$dir/home/vboxsim/faults" ;;
        '!waitfile') wait_until test -e "$dir/${w[1]}" ;;
        '!waitstate') wait_until state_is "$kind" "$dir" "${w[1]}" "${w[2]}" ;;
        '!settle') wait_until no_vm_process_left "$dir" ;;
        '!pause') sleep "${w[1]}" ;;
        '!http') curl -s --max-time 5 "http://127.0.0.1:${w[1]}/${w[2]:-}" || echo "(no answer)" ;;
        '!cat') cat "$dir/${w[1]}" ;;
        '!log')
            local log=$dir/vms/${w[1]}/Logs/VBox.log${w[2]:+.${w[2]}}
            # Without time stamps, the process's number and the time left in
            # a step (they differ from run to run).
            sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} //; s/^Process ID: [0-9]+$/Process ID: @PID@/;
                    s/ \([0-9.]+ s left in it\)$/ (@LEFT@ s left in it)/' "$log" ;;
        *)
            local out err rc=0
            out=$(tool "$kind" "$dir" "${w[@]}" 2>"$dir/.stderr"; echo "rc=$?")
            rc=${out##*rc=}
            out=${out%rc=*}
            printf '%s' "$out"
            echo "-- stderr"
            cat "$dir/.stderr"
            echo "-- exit $rc" ;;
        esac
    done
    wait_until no_vm_process_left "$dir" >/dev/null
}

normalise() {  # KIND DIR PORT: stdin to stdout
    local d
    d=$(form "$1" "$2")
    # Windows writes its paths with backslashes (doubled in machine-readable
    # output): every path on Wine's drive Z: in the form of the others.
    if [[ $1 = win ]]; then
        perl -pe 's{Z:([^"\x27\s)]*)}{my $p = $1; $p =~ s/\\\\/\//g; $p =~ s/\\/\//g; "Z:$p"}ge'
    else
        cat
    fi | sed -E "s#${d//\\/\\\\}#@D@#g; s#$2#@D@#g;
            s/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}/@UUID@/g;
            s/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z?/@TIME@/g;
            s/^(macaddress[0-9]+=\"?080027)[0-9a-f]{6}/\1@MAC@/;
            s/\b$(($3 + 1))\b/@PORT1@/g; s/\b$(($3 + 2))\b/@PORT2@/g"
}

passed=0
failed=0
names=()
declare -A lines=()
name=""
while IFS= read -r l || [[ -n $l ]]; do
    [[ $l =~ ^# || -z ${l// /} ]] && continue
    if [[ $l =~ ^==\ (.*)$ ]]; then
        name=${BASH_REMATCH[1]}
        names+=("$name")
        lines[$name]=""
        continue
    fi
    lines[$name]+="$l"$'\n'
done <"$cases"

n=0
for name in "${names[@]}"; do
    n=$((n + 1))
    mapfile -t steps <<<"${lines[$name]%$'\n'}"
    for kind in linux win; do
        dir=$work/$n-$kind
        mkdir -p "$dir"
        # Ports of the loopback interface for the case's listeners (below
        # the ephemeral range): a block of this run's own, as the machine is
        # shared, another for each build, two for each case.
        port=$((20000 + ($$ % 250) * 24 + n * 2))
        [[ $kind = win ]] && port=$((port + 6000))
        run_case "$kind" "$dir" "$port" "${steps[@]}" 2>&1 | normalise "$kind" "$dir" "$port" >"$work/$n.$kind.txt"
        rm -rf "$dir"
    done
    if cmp -s "$work/$n.linux.txt" "$work/$n.win.txt"; then
        passed=$((passed + 1))
        echo "   same: $name"
    else
        failed=$((failed + 1))
        echo "== differs: $name (Linux, then Windows)"
        diff -u "$work/$n.linux.txt" "$work/$n.win.txt" | head -n 80
    fi
done
echo "simulator differential: $passed passed, $failed failed"
((failed == 0 && passed > 0))
