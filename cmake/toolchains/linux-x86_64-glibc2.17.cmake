# The portable Linux build of the release: x86_64 executables that run on
# every Linux with glibc 2.17 or later (2012 onwards: RHEL/CentOS 7,
# Debian 8, Ubuntu 14.04 and all later ones).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-x86_64-glibc2.17.cmake
# The compiler is Zig's clang (zig-compiler.cmake), which carries the
# headers and link stubs of each glibc release, so the executables link
# only symbols that glibc 2.17 already had, whatever the build machine's
# glibc. It links its C++ runtime (LLVM's libc++, libc++abi and libunwind)
# and its compiler runtime statically: no libstdc++ or libgcc_s is needed
# on the volunteer's machine. The host and the target are the same system,
# so this is not a cross build: what is built runs here, and its tests can
# too (with a GoogleTest built by the same compiler).
# scripts/build-linux-portable.sh builds with it and checks the result.
cmake_minimum_required(VERSION 3.16)

set(LARKSPINDLE_GLIBC_MIN "2.17" CACHE STRING "Oldest glibc the binaries run on")
set(_zig_target x86_64-linux-gnu.${LARKSPINDLE_GLIBC_MIN})

include(${CMAKE_CURRENT_LIST_DIR}/zig-compiler.cmake)
# try_compile projects re-read this file: hand them the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LARKSPINDLE_ZIG LARKSPINDLE_GLIBC_MIN)

set(CMAKE_C_COMPILER "${LARKSPINDLE_ZIG}" cc -target ${_zig_target})
set(CMAKE_CXX_COMPILER "${LARKSPINDLE_ZIG}" c++ -target ${_zig_target})
# Position-independent executables, as the distributions' own compilers
# make them, so that the loader places each at a random address.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pie")
