#!/usr/bin/env bash
# Makes every release archive, on a Debian machine, into OUT_DIR:
#   scripts/build-release.sh [OUT_DIR]      (default: release)
#   OUT_DIR/larkspindle-VERSION-linux-x86_64.tar.gz   any Linux x86_64 with glibc 2.17 or later
#   OUT_DIR/larkspindle-VERSION-macos.tar.gz          macOS 11 or later, Intel and Apple silicon
#   OUT_DIR/SHA256SUMS                                their checksums, for the download server
# The Linux archive comes from scripts/build-linux-portable.sh (in
# build-linux-portable/), the macOS one from scripts/build-macos.sh (in
# build-macos/); each checks what it built. Installs what is missing.
# JOBS=N limits each build to N compilers at a time (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=${1:-release}
[[ $out = /* ]] || out=$top/$out
start=$SECONDS

scripts/build-linux-portable.sh build-linux-portable
scripts/build-macos.sh build-macos

mkdir -p "$out"
rm -f "$out"/larkspindle-*-linux-x86_64.tar.gz "$out"/larkspindle-*-macos.tar.gz "$out/SHA256SUMS"
archives=()
for a in build-linux-portable/larkspindle-*-linux-x86_64.tar.gz build-macos/larkspindle-*-macos.tar.gz; do
    cp "$a" "$out/"
    archives+=("$(basename "$a")")
done
(cd "$out" && sha256sum "${archives[@]}" >SHA256SUMS)
echo
echo "== release archives in $out ($((SECONDS - start)) s)"
for a in "${archives[@]}"; do
    echo "   $a ($(du -k "$out/$a" | cut -f1) KiB): $(tar -tzf "$out/$a" | grep -vc '/$') files"
done
