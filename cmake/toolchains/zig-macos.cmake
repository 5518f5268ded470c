# Cross-builds for macOS with the Zig compiler (clang with Apple's libc
# headers and a Mach-O linker inside), which needs no macOS SDK.
# Included by macos-x86_64.cmake and macos-arm64.cmake, which set
# LARKSPINDLE_MACOS_ARCH; the compiler is the `zig` that
# scripts/install-zig.sh installs, found through LARKSPINDLE_ZIG (cache
# variable or environment) or the search path (zig-compiler.cmake).
cmake_minimum_required(VERSION 3.16)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${LARKSPINDLE_MACOS_ARCH})
# Zig's bundled headers start at macOS 11, the first release that runs on
# arm64 as well; a lower minimum is refused by the compiler.
set(LARKSPINDLE_MACOS_MIN "11.0" CACHE STRING "Oldest macOS release the binaries run on")
if(LARKSPINDLE_MACOS_ARCH STREQUAL "arm64")
  set(_zig_target aarch64-macos.${LARKSPINDLE_MACOS_MIN})
else()
  set(_zig_target x86_64-macos.${LARKSPINDLE_MACOS_MIN})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/zig-compiler.cmake)
# try_compile projects re-read this file: hand them the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LARKSPINDLE_ZIG LARKSPINDLE_MACOS_ARCH
     LARKSPINDLE_MACOS_MIN)

set(CMAKE_C_COMPILER "${LARKSPINDLE_ZIG}" cc -target ${_zig_target})
set(CMAKE_CXX_COMPILER "${LARKSPINDLE_ZIG}" c++ -target ${_zig_target})
# Libraries and packages for the target come only from CMAKE_FIND_ROOT_PATH
# (GoogleTest built for it), never from the Linux host; tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake)
