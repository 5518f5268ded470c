#!/usr/bin/env bash
# Builds the Linux release: x86_64 executables that run on every Linux with
# glibc 2.17 or later, with the C++ and compiler runtimes linked in, built
# by the Zig compiler (cmake/toolchains/linux-x86_64-glibc2.17.cmake):
#   scripts/build-linux-portable.sh [DIR]      (default: build-linux-portable)
# Leaves DIR/bin/larkspindle, DIR/simbin/ (the simulators) and the archive
# DIR/larkspindle-VERSION-linux-x86_64.tar.gz. Every executable is checked
# (scripts/check-elf.py: the highest glibc symbol version it needs, only
# glibc's own libraries), the whole test suite runs against this build (as
# scripts/test.sh runs it against the ordinary ones), and the archive's
# wrapper, unpacked, shows its version and help, checks the example job and
# runs it to its end under the portable simulators.
# The toolchain is installed once by scripts/install-zig.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${1:-build-linux-portable}
[[ $dir = /* ]] || dir=$top/$dir
glibc=2.17
jobs=${JOBS:-$(nproc)}  # JOBS=N: at most N compilers at a time

missing=()
command -v python3 >/dev/null 2>&1 || missing+=(python3)
scripts/setup.sh "${missing[@]}"
zig=$(scripts/install-zig.sh)
echo "== toolchain: Zig $("$zig" version) ($zig), target x86_64-linux-gnu.$glibc"
# Zig keeps the C and C++ runtimes it builds for each target in its cache,
# beside the compiler, so a reused machine builds them once.
export ZIG_GLOBAL_CACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/larkspindle/zig/cache
export ZIG_LOCAL_CACHE_DIR=$ZIG_GLOBAL_CACHE_DIR

run_logged() {  # LOG COMMAND...: the command's output goes to LOG, shown if it fails
    local log=$1; shift
    mkdir -p "$(dirname "$log")"
    if ! "$@" >"$log" 2>&1; then
        cat "$log"
        echo "== failed: $*" >&2
        exit 1
    fi
}

toolchain=$top/cmake/toolchains/linux-x86_64-glibc2.17.cmake
# The tests link GoogleTest built by the same compiler (its C++ runtime is
# not the system's), from Debian's sources.
gtest=$dir/googletest
if [[ ! -f $gtest/install/lib/cmake/GTest/GTestConfig.cmake ]]; then
    echo "== GoogleTest from /usr/src/googletest"
    run_logged "$gtest/configure.log" cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLARKSPINDLE_ZIG="$zig" -DLARKSPINDLE_GLIBC_MIN="$glibc" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    run_logged "$gtest/build.log" cmake --build "$gtest/build" -j "$jobs"
    run_logged "$gtest/install.log" cmake --install "$gtest/build"
fi

echo "== configuring and building in $dir"
run_logged "$dir/configure.log" cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLARKSPINDLE_ZIG="$zig" \
    -DLARKSPINDLE_GLIBC_MIN="$glibc" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLARKSPINDLE_BENCH=OFF -DLARKSPINDLE_PACKAGE_PLATFORM=linux-x86_64 \
    -DGTest_DIR="$gtest/install/lib/cmake/GTest"
log=$dir/build.log
run_logged "$log" cmake --build "$dir" -j "$jobs"
# Warnings-clean, as the other builds: any compiler or linker warning fails.
if grep -qiE "warning[:(]" "$log"; then
    cat "$log"
    echo "== the build has warnings" >&2
    exit 1
fi
executables=("$dir/bin/larkspindle" "$dir/simbin/korva_client_sim" "$dir/simbin/vbox/VBoxManage")
scripts/check-elf.py "$glibc" "${executables[@]}"

# The whole test suite against this build: its compiler, C++ runtime and
# glibc link stubs are not those of the ordinary builds, and differ in ways
# only running the code shows.
# As scripts/test.sh runs them: most wait, so they run far above the core
# count; those that measure real or CPU time (label realtime) alone after.
echo "== running the tests against this build"
start=$SECONDS
result=0
cores=$(nproc)
test_jobs=${LARKSPINDLE_TEST_JOBS:-$((cores * 12 > 32 ? 32 : cores * 12))}
ctest --test-dir "$dir" -j "$test_jobs" -LE realtime --output-on-failure >"$dir/ctest.log" 2>&1 || result=$?
ctest --test-dir "$dir" -L realtime --output-on-failure >>"$dir/ctest.log" 2>&1 || result=$?
lines=$(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" || true)
line=$(paste -sd ';' <<<"$lines" | sed 's/;/; /g')
echo "   ${line:-no test summary} ($((SECONDS - start)) s; details in $dir/ctest.log)"
if [[ $result -ne 0 || $(grep -c . <<<"$lines") -ne 2 ]]; then
    sed -n '/The following tests FAILED:/,$p' "$dir/ctest.log"
    echo "== tests failed against the portable build" >&2
    exit 1
fi

echo "== archive"
rm -rf "$dir/package" "$dir"/larkspindle-*-linux-x86_64.tar.gz
(cd "$dir" && run_logged "$dir/cpack.log" cpack -G TGZ)
archive=$(ls "$dir"/package/larkspindle-*-linux-x86_64.tar.gz)
mv "$archive" "$dir/"
archive=$dir/$(basename "$archive")
echo "   $archive"
tar -tzvf "$archive" | sed 's/^/   /'

# ---- the archive's wrapper, as a volunteer's machine gets it.
work=$(mktemp -d "${TMPDIR:-/tmp}/larkspindle_portable.XXXXXX")
# run-example.sh removes its VM and its own directory (under $work) itself.
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
tar -xzf "$archive" -C "$work"
unpacked=$(ls -d "$work"/larkspindle-*-linux-x86_64)
scripts/check-elf.py "$glibc" "$unpacked/bin/larkspindle" "$unpacked/bin/korva_client_sim" \
    "$unpacked/libexec/larkspindle/vbox/VBoxManage"
wrapper=$unpacked/bin/larkspindle
echo "== trying $wrapper"
version=$("$wrapper" --version | head -n 1)
echo "   --version: $version"
"$wrapper" --help >"$work/help.txt"
grep -q -- "--check" "$work/help.txt" || { cat "$work/help.txt"; echo "== --help lacks --check" >&2; exit 1; }
echo "   --help: $(wc -l <"$work/help.txt") lines"

# The example job to its end, with the archive's own command and simulators,
# as a project author runs it from the archive alone.
example=$unpacked/share/doc/larkspindle/examples/run-example.sh
if ! TMPDIR=$work "$example" >"$work/example.txt" 2>&1; then
    cat "$work/example.txt"
    echo "== the archive's example job did not succeed ($example)" >&2
    exit 1
fi
printf '   %s: %s (%d lines of output)\n' "${example#"$unpacked"/}" "$(tail -n 1 "$work/example.txt")" \
    "$(grep -c . "$work/example.txt")"
echo "== portable Linux build done: $archive"
