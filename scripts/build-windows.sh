#!/usr/bin/env bash
# Cross-builds for Windows x86_64 with Debian's MinGW-w64 (the compilers with
# POSIX threads):
#   scripts/build-windows.sh [DIR]      (default: build-windows)
# Leaves DIR/bin/ (programs) and DIR/unit-tests/ (the Windows tests, run
# under Wine by scripts/test-windows.sh). Fails on any compiler or linker
# warning, and on any executable that imports a DLL that is not part of
# Windows itself (the C++ runtime and the thread library are linked in).
# JOBS=N: at most N compilers at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${1:-build-windows}
[[ $dir = /* ]] || dir=$top/$dir
jobs=${JOBS:-$(nproc)}
toolchain=$top/cmake/toolchains/windows-x86_64-mingw.cmake

scripts/setup.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
objdump=x86_64-w64-mingw32-objdump

run_logged() {  # LOG COMMAND...: the command's output goes to LOG, shown if it fails
    local log=$1; shift
    mkdir -p "$(dirname "$log")"
    if ! "$@" >"$log" 2>&1; then
        cat "$log"
        echo "== failed: $*" >&2
        exit 1
    fi
}

gtest=$dir/googletest
if [[ ! -f $gtest/install/lib/cmake/GTest/GTestConfig.cmake ]]; then
    echo "== GoogleTest for Windows from /usr/src/googletest"
    run_logged "$gtest/configure.log" cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
    run_logged "$gtest/build.log" cmake --build "$gtest/build" -j "$jobs"
    run_logged "$gtest/install.log" cmake --install "$gtest/build"
fi

echo "== configuring and building in $dir/product"
run_logged "$dir/configure.log" cmake -S . -B "$dir/product" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLARKSPINDLE_BENCH=OFF \
    -DCMAKE_FIND_ROOT_PATH="$gtest/install;/usr/x86_64-w64-mingw32" -DGTest_DIR="$gtest/install/lib/cmake/GTest"
log=$dir/build.log
run_logged "$log" cmake --build "$dir/product" -j "$jobs"
if grep -qiE "warning[:(]" "$log"; then
    cat "$log"
    echo "== the Windows build has warnings" >&2
    exit 1
fi

# Only DLLs every Windows has: a volunteer installs nothing beside the
# programs. (msvcrt.dll is the system's own C runtime, not a redistributable.)
allowed='^(kernel32|advapi32|user32|shell32|ole32|oleaut32|ws2_32|msvcrt|ntdll|psapi|bcrypt|userenv|iphlpapi|shlwapi|version)\.dll$'
bad=0
shopt -s nullglob
for exe in "$dir"/product/bin/*.exe "$dir"/product/unit-tests/*.exe "$dir"/product/simbin/*.exe "$dir"/product/simbin/*/*.exe; do
    while read -r dll; do
        if ! [[ ${dll,,} =~ $allowed ]]; then
            echo "== $(basename "$exe") imports $dll, which is not part of Windows" >&2
            bad=1
        fi
    done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
((bad == 0)) || exit 1
for exe in "$dir"/product/bin/*.exe "$dir"/product/simbin/*.exe "$dir"/product/simbin/*/*.exe; do
    echo "   $(basename "$exe"): imports $("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -f | paste -sd' ')"
done
echo "== Windows build done: $(ls "$dir"/product/unit-tests/*.exe | wc -l) test programs in $dir/product/unit-tests"
