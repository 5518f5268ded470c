# Windows x86_64 (Windows 7 and later), cross-built on Linux with Debian's
# MinGW-w64 (g++-mingw-w64-x86-64-posix, the compilers with POSIX threads,
# which std::thread and std::mutex need):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/windows-x86_64-mingw.cmake
# Every program links its C++ and compiler runtimes and the thread library
# statically, so that it needs no DLL beyond the system's (KERNEL32, the
# system's msvcrt, ADVAPI32, ...); scripts/build-windows.sh checks the
# import tables. What is built runs under Wine (scripts/test-windows.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Unicode calls by default, and nothing older than Windows 7 (0x0601): the
# handle list of CreateProcessW and the job objects the runner uses are there.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601)
