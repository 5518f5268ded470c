#!/usr/bin/env bash
# PID 1 of one namespace of the real-tool lane (started by real-vbox.sh
# through unshare --mount --pid --fork): mounts the chroot read-only with a
# /dev, /proc, /sys and tmpfs of its own, binds the host directories asked
# for, then runs the command as its child, so that it reaps what the command
# leaves (VBoxSVC among them) and, by ending, ends them all.
#
#   real-vbox-namespace.sh ROOT DRIVER_KIND BINDS ENVS CWD COMMAND...
set -euo pipefail
root=$1 driver=$2 binds=$3 envs=$4 cwd=$5
shift 5
mount --bind "$root" "$root"
mount -o remount,bind,ro "$root"
for d in tmp root run var/tmp dev mnt; do
    mount -t tmpfs -o mode=755,nosuid "lane-${d//\//-}" "$root/$d"
done
chmod 1777 "$root/tmp" "$root/var/tmp"
dev=$root/dev
while read -r name major minor; do
    mknod -m 666 "$dev/$name" c "$major" "$minor"
done <<<"null 1 3
zero 1 5
full 1 7
random 1 8
urandom 1 9
tty 5 0"
if [[ $driver == broken ]]; then
    # Present, but not the driver: VirtualBox cannot talk to it.
    mknod -m 660 "$dev/vboxdrv" c 1 3
    mknod -m 666 "$dev/vboxdrvu" c 1 3
fi
mkdir "$dev/pts" "$dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 lane-devpts "$dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev lane-shm "$dev/shm"
ln -s pts/ptmx "$dev/ptmx"
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
mount -t proc lane-proc "$root/proc"
# A sysfs of its own, read-only and without the cgroup mounts of the host.
mount -t sysfs -o ro,nosuid,nodev,noexec lane-sys "$root/sys"
# Host directories bound in, read-write, one "HOST" or "HOST:INSIDE" a line.
# INSIDE must lie on one of the writable tmpfs above (/tmp, /root, /run,
# /var/tmp, /mnt): the chroot itself stays read-only. Without INSIDE a
# directory under /tmp keeps its path, any other goes to /mnt/BASENAME.
while IFS= read -r b; do
    [[ -n $b ]] || continue
    host=${b%%:*}
    if [[ $b == *:* ]]; then inside=${b#*:}
    elif [[ $host == /tmp/* ]]; then inside=$host
    else inside=/mnt/$(basename "$host")
    fi
    case $inside in
    /tmp/* | /root/* | /run/* | /var/tmp/* | /mnt/*) ;;
    *) echo "real-vbox: cannot bind $host at $inside: not under /tmp, /root, /run, /var/tmp or /mnt" >&2
       exit 1 ;;
    esac
    [[ -d $host ]] || { echo "real-vbox: cannot bind $host: not a directory" >&2; exit 1; }
    mkdir -p "$root$inside"
    mount --bind "$host" "$root$inside"
done <<<"$binds"
envv=(HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 PATH=/usr/bin:/bin:/usr/sbin:/sbin
      VBOX_USER_HOME=/tmp/vbox)
while IFS= read -r e; do [[ -n $e ]] && envv+=("$e"); done <<<"$envs"
rc=0
chroot "$root" /usr/bin/env -i "${envv[@]}" sh -c "mkdir -p \"\$VBOX_USER_HOME\" && cd \"\$0\" && exec \"\$@\"" \
    "$cwd" "$@" || rc=$?
exit $rc
