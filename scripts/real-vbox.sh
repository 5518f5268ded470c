#!/usr/bin/env bash
# The real-tool lane: the real VBoxManage (Debian's `virtualbox` package) in
# a cached Debian chroot, each run in a private mount and PID namespace with
# a /dev of its own, so that nothing of it touches the host's devices,
# registry or processes.
#
#   scripts/real-vbox.sh chroot
#       Makes the chroot once (debootstrap of Debian unstable, then
#       `virtualbox` from its contrib section) and prints its path. Reused
#       while its recipe stays the same.
#   scripts/real-vbox.sh shell [--driver missing|broken] [--bind DIR[:INSIDE]]...
#                              [--env NAME=VALUE]... [--cd DIR] -- COMMAND [ARG...]
#       Runs one command inside a fresh namespace, for example
#           scripts/real-vbox.sh shell -- VBoxManage list hostinfo
#           scripts/real-vbox.sh shell --bind /tmp/x -- sh -c 'cd /tmp/x && VBoxManage ...'
#       Every run has a new, empty VBOX_USER_HOME (/tmp/vbox in the
#       namespace's own /tmp) unless --env VBOX_USER_HOME=... names a bound
#       directory. Its exit status is the command's.
#   scripts/real-vbox.sh lane [--build DIR] [--jobs N] [--keep] [GTEST_FILTER]
#       Builds the release preset's wrapper, client simulator and lane
#       (unless --build names a tree where they are built), then runs every
#       case of tests/realtool/real_tool_lane*.cpp in a namespace of its own,
#       N at a time (default 4), each on the host kind its suite names, and
#       prints one line per case and a summary. The slots of a failed case
#       are kept (all with --keep). Exit status 0 only when all passed.
#   scripts/real-vbox.sh bench [--build DIR] [-- --queries N --seconds S --mode poll|watch|both
#                                               --tasks N,N,... --scale-seconds S]
#       The cost of supervision on the real tool (bench/bench_real_tool.cpp):
#       the real tool's CPU per state query, our own CPU per second at real
#       speed in both state modes, the sum per minute, and the scale run: N
#       tasks (1, 8, 32, 64) querying one live service in each mode's
#       pattern. About 20 minutes with the defaults.
#   scripts/real-vbox.sh capture DIR
#       Genuine outputs of the real tool for the fixtures, as NAME.out,
#       NAME.err and NAME.rc in DIR (scripts/real-vbox-capture.sh says which).
#
# Host kinds (--driver, and the lane's suites):
#   missing  no /dev/vboxdrv: the distribution's start script prints its
#            driver warning before every command's output (the default);
#   broken   /dev/vboxdrv is there but is not the driver (a null device): no
#            warning, and a VM's start fails as on a host whose driver is
#            broken.
#
# The chroot lives outside the clone, in
# ${LARKSPINDLE_VBOX_CHROOT:-${XDG_CACHE_HOME:-~/.cache}/larkspindle/vbox-chroot}.
# Making it needs root, debootstrap (installed through apt when missing) and
# the Debian mirror apt already uses (or LARKSPINDLE_DEBIAN_MIRROR). When it
# cannot be made the script fails loudly: the lane is never skipped.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
repo=$(pwd)

# What the chroot is made of; a change here makes the next run build it anew.
recipe=2
suite=unstable
vbox_version=${LARKSPINDLE_VBOX_VERSION-7.2.22-dfsg-2}
cache=${LARKSPINDLE_VBOX_CHROOT:-${XDG_CACHE_HOME:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache}/larkspindle/vbox-chroot}
stamp=.larkspindle-chroot
apt_opts=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false)

die() {
    echo "real-vbox: $*" >&2
    exit 1
}
say() { echo "real-vbox: $*" >&2; }

need_root() {
    [[ $(id -u) -eq 0 ]] && return
    command -v sudo >/dev/null || die "needs root (chroot, mounts in a private namespace), and sudo is missing"
    exec sudo -E "$0" "$@"
}

# The Debian archive apt uses here: the first "deb" source (one-line or
# deb822 form) whose path is the archive itself, not debian-security.
debian_mirror() {
    if [[ -n ${LARKSPINDLE_DEBIAN_MIRROR:-} ]]; then
        echo "$LARKSPINDLE_DEBIAN_MIRROR"
        return
    fi
    local f uri
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -r $f ]] || continue
        uri=$(sed -nE -e 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([a-z]+:[^[:space:]]+).*/\2/p' \
            -e 's/^[[:space:]]*URIs:[[:space:]]*([^[:space:]]+).*/\1/p' "$f" |
            grep -E '/debian/?$' | head -n 1 || true)
        if [[ -n $uri ]]; then
            echo "${uri%/}"
            return
        fi
    done
    die "found no Debian archive in /etc/apt/sources.list*; name one in LARKSPINDLE_DEBIAN_MIRROR"
}

chroot_ready() {
    [[ -f $cache/$stamp ]] && grep -qx "recipe $recipe" "$cache/$stamp" &&
        grep -qx "virtualbox ${vbox_version:-any}" "$cache/$stamp" &&
        [[ -x $cache/usr/lib/virtualbox/VBoxManage ]]
}

# Builds the chroot in a fresh directory beside the cache and moves it into
# place only when complete, so that an interrupted build is never reused.
make_chroot() {
    local lock=$cache.lock
    mkdir -p "$(dirname "$cache")"
    exec 8>"$lock"
    flock 8
    if chroot_ready; then
        flock -u 8
        return
    fi
    local start=$SECONDS mirror new
    mirror=$(debian_mirror)
    if ! command -v debootstrap >/dev/null; then
        say "installing debootstrap"
        { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap; } >&2 ||
            die "cannot install debootstrap through apt"
    fi
    new=$(mktemp -d "$cache.new.XXXXXX")
    # A failed build leaves nothing behind that a later run could take.
    trap 'umount -l "$new/proc" 2>/dev/null || true; rm -rf --one-file-system "$new" "$new.log"' EXIT
    say "making the VirtualBox chroot in $cache (Debian $suite from $mirror)"
    debootstrap --variant=minbase --components=main,contrib "$suite" "$new" "$mirror" >"$new.log" 2>&1 || {
        tail -n 30 "$new.log" >&2
        die "debootstrap of Debian $suite from $mirror failed (log above)"
    }
    rm -f "$new.log"
    # The mirror is a frozen snapshot: its Release files are past their
    # Valid-Until date.
    printf 'Acquire::Check-Valid-Until "false";\nAPT::Install-Recommends "false";\n' \
        >"$new/etc/apt/apt.conf.d/90larkspindle-lane"
    # No service may start inside the chroot while packages install.
    printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
    chmod 755 "$new/usr/sbin/policy-rc.d"
    # The kernel modules (virtualbox-dkms) are never loaded here: a stand-in
    # package satisfies the dependency without a compiler and kernel headers.
    mkdir -p "$new/tmp/no-vboxdrv/DEBIAN"
    cat >"$new/tmp/no-vboxdrv/DEBIAN/control" <<'EOF'
Package: larkspindle-lane-no-vboxdrv
Version: 1.0
Architecture: all
Maintainer: larkspindle real-tool lane <root@localhost>
Provides: virtualbox-modules
Description: stands in for VirtualBox's kernel modules in the lane's chroot
 The lane runs VBoxManage and VBoxSVC only; no VM runs, so no module loads.
EOF
    local pkg=virtualbox
    [[ -n $vbox_version ]] && pkg="virtualbox=$vbox_version"
    mount -t proc proc "$new/proc"
    {
        chroot "$new" dpkg-deb --build /tmp/no-vboxdrv /tmp/no-vboxdrv.deb &&
            chroot "$new" dpkg -i /tmp/no-vboxdrv.deb &&
            chroot "$new" apt-get "${apt_opts[@]}" update -q &&
            DEBIAN_FRONTEND=noninteractive chroot "$new" apt-get "${apt_opts[@]}" install -y -q \
                "$pkg" systemd-standalone-sysusers &&
            chroot "$new" apt-get clean
    } >"$new.log" 2>&1 || {
        umount -l "$new/proc" || true
        tail -n 30 "$new.log" >&2
        die "cannot install $pkg in the chroot (log above)"
    }
    umount "$new/proc"
    rm -rf "$new/tmp/no-vboxdrv" "$new/tmp/no-vboxdrv.deb" "$new.log"
    [[ -x $new/usr/lib/virtualbox/VBoxManage ]] || die "the virtualbox package installed no VBoxManage"
    {
        echo "recipe $recipe"
        echo "virtualbox ${vbox_version:-any}"
        echo "installed $(chroot "$new" dpkg-query -W -f '${Version}' virtualbox)"
        echo "mirror $mirror $suite"
        echo "made $(date -u +%FT%TZ) in $((SECONDS - start)) s"
    } >"$new/$stamp"
    chmod 755 "$new"
    rm -rf --one-file-system "$cache.old"
    [[ -e $cache ]] && mv "$cache" "$cache.old"
    mv "$new" "$cache"
    trap - EXIT
    rm -rf --one-file-system "$cache.old"
    say "chroot made in $((SECONDS - start)) s"
    flock -u 8
}

# Runs COMMAND... inside a new mount and PID namespace whose root is the
# chroot, read-only, with tmpfs on /tmp, /root, /run, /var/tmp, /mnt and a /dev
# of its own. Every process started inside (VBoxSVC too) ends with it.
#   in_namespace DRIVER_KIND BINDS_NEWLINE_SEPARATED ENV_NEWLINE_SEPARATED CWD -- COMMAND...
in_namespace() {
    local driver=$1 binds=$2 envs=$3 cwd=$4
    shift 5
    case $driver in
    missing | broken) ;;
    *) die "unknown host kind '$driver' (missing or broken)" ;;
    esac
    unshare --mount --pid --fork --kill-child --propagation private -- \
        bash "$repo/scripts/real-vbox-namespace.sh" "$cache" "$driver" "$binds" "$envs" "$cwd" "$@"
}


# HOST[:INSIDE] with HOST made absolute from the caller's directory.
absolute_bind() {
    local host=${1%%:*} rest=""
    [[ $1 == *:* ]] && rest=:${1#*:}
    [[ $host == /* ]] || host=$caller_dir/$host
    echo "$host$rest"
}

mode_shell() {
    local driver=missing binds="" envs="" cwd=/tmp
    while (($#)); do
        case $1 in
        --driver) driver=$2; shift 2 ;;
        --bind) binds+="$(absolute_bind "$2")"$'\n'; shift 2 ;;
        --env) envs+="$2"$'\n'; shift 2 ;;
        --cd) cwd=$2; shift 2 ;;
        --) shift; break ;;
        *) die "shell: unknown option '$1' (see the head of $0)" ;;
        esac
    done
    (($#)) || die "shell: no command given after --"
    make_chroot
    in_namespace "$driver" "$binds" "$envs" "$cwd" -- "$@"
}

# The lane's cases as "Suite.Case" names (gtest's list, without the
# parameter comments).
lane_cases() {
    "$1" --gtest_list_tests --gtest_filter="$2" | awk '
        /^[^ ]/ { suite = $1; next }
        /^  /   { print suite $1 }'
}

# One case in a namespace of its own; its output goes to LOG.
lane_case() {
    local build=$1 work=$2 name=$3 log=$4 kind=missing
    [[ $name == *BrokenDriverHost* ]] && kind=broken
    in_namespace "$kind" "$build:/mnt/build"$'\n'"$work:/tmp/lane" \
        "LANE_BUILD=/mnt/build"$'\n'"LANE_WORK=/tmp/lane/cases"$'\n'"LANE_HOST_KIND=$kind" /tmp/lane -- \
        timeout -s KILL 900 /mnt/build/tests/real_tool_lane --gtest_filter="$name" --gtest_color=no >"$log" 2>&1
}

mode_lane() {
    local build="" jobs=${LANE_JOBS:-4} keep=0 filter="*"
    while (($#)); do
        case $1 in
        --build) build=$(cd "$caller_dir" && cd "$2" && pwd); shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -*) die "lane: unknown option '$1' (see the head of $0)" ;;
        *) filter=$1; shift ;;
        esac
    done
    make_chroot
    if [[ -z $build ]]; then
        build=$repo/build
        build_release larkspindle korva_client_sim real_tool_lane
    fi
    local lane=$build/tests/real_tool_lane
    [[ -x $lane && -x $build/bin/larkspindle && -x $build/simbin/korva_client_sim ]] ||
        die "lane: $build has no real_tool_lane, larkspindle or korva_client_sim built"
    local work
    work=$(mktemp -d /tmp/larkspindle_lane_XXXXXX)
    mkdir -p "$work/cases" "$work/logs"
    local cases=()
    mapfile -t cases < <(lane_cases "$lane" "$filter")
    ((${#cases[@]})) || die "lane: no case matches '$filter'"
    say "${#cases[@]} case(s), $jobs at a time; slots and logs in $work"
    local start=$SECONDS name running=0
    for name in "${cases[@]}"; do
        while ((running >= jobs)); do
            wait -n || true
            running=$((running - 1))
        done
        (
            t0=$SECONDS
            rc=0
            lane_case "$build" "$work" "$name" "$work/logs/${name//\//_}.log" || rc=$?
            echo "$rc $((SECONDS - t0))" >"$work/logs/${name//\//_}.result"
        ) &
        running=$((running + 1))
    done
    wait || true
    local passed=0 failed=0 rc secs log
    for name in "${cases[@]}"; do
        log=$work/logs/${name//\//_}.log
        read -r rc secs <"$work/logs/${name//\//_}.result" || { rc=1 secs=?; }
        if [[ $rc == 0 ]] && grep -q '^\[  PASSED  \] 1 test' "$log"; then
            printf 'PASS  %-100s %4ss\n' "$name" "$secs"
            passed=$((passed + 1))
        else
            printf 'FAIL  %-100s %4ss  (exit %s; log %s)\n' "$name" "$secs" "$rc" "$log"
            # The first failed assertions, a few lines each, without the
            # long diagnostics (they are in the log).
            awk '/: Failure$/ { if (++n > 6) exit; sub(/.*\//, ""); print; left = 4; next }
                 left > 0 && !/^----/ { print "  " substr($0, 1, 200); left--; next }
                 { left = 0 }' "$log" | sed 's/^/      /' || true
            failed=$((failed + 1))
        fi
    done
    echo "real-tool lane: ${#cases[@]} case(s) in $((SECONDS - start)) s on VirtualBox $(sed -n 's/^installed //p' "$cache/$stamp")"
    echo "$passed passed, $failed failed"
    if ((failed == 0 && keep == 0)); then
        rm -rf "$work"
    else
        echo "real-vbox: slots and logs kept in $work" >&2
    fi
    ((failed == 0))
}

# The release tree's given targets built (unless --build named a tree).
build_release() {
    scripts/setup.sh >&2
    say "building the release preset ($*)"
    { cmake --preset release && cmake --build --preset release -j "$(nproc)" --target "$@"; } \
        >"$repo/build-logs-lane.txt" 2>&1 || {
        tail -n 40 "$repo/build-logs-lane.txt" >&2
        die "the build failed (log above)"
    }
    rm -f "$repo/build-logs-lane.txt"
}

mode_bench() {
    local build=""
    while (($#)); do
        case $1 in
        --build) build=$(cd "$caller_dir" && cd "$2" && pwd); shift 2 ;;
        --) shift; break ;;
        *) die "bench: unknown option '$1' (see the head of $0)" ;;
        esac
    done
    make_chroot
    if [[ -z $build ]]; then
        build=$repo/build
        build_release larkspindle korva_client_sim vboxsim_VBoxManage bench_real_tool
    fi
    [[ -x $build/bench/bench_real_tool ]] || die "bench: $build has no bench/bench_real_tool (Google Benchmark missing?)"
    in_namespace broken "$build:/mnt/build" "LANE_BUILD=/mnt/build" /tmp -- /mnt/build/bench/bench_real_tool "$@"
}

mode=${1:-}
(($#)) && shift
case $mode in
chroot)
    need_root chroot "$@"
    make_chroot
    sed 's/^/real-vbox: /' "$cache/$stamp" >&2
    echo "$cache"
    ;;
shell)
    need_root shell "$@"
    mode_shell "$@"
    ;;
lane)
    need_root lane "$@"
    mode_lane "$@"
    ;;
bench)
    need_root bench "$@"
    mode_bench "$@"
    ;;
capture)
    need_root capture "$@"
    (($# == 1)) || die "capture: name one output directory"
    out=$1
    [[ $out == /* ]] || out=$caller_dir/$out
    mkdir -p "$out"
    make_chroot
    in_namespace broken "$out:/mnt/out"$'\n'"$repo/scripts:/mnt/scripts" "" /tmp -- \
        sh /mnt/scripts/real-vbox-capture.sh /mnt/out
    ;;
*)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
