# Finds the Zig compiler for the cross toolchains (zig-macos.cmake,
# linux-x86_64-glibc2.17.cmake): the `zig` that scripts/install-zig.sh
# installs, through LARKSPINDLE_ZIG (cache variable or environment) or the
# search path. Leaves its path in the cache variable LARKSPINDLE_ZIG.
if(NOT LARKSPINDLE_ZIG AND DEFINED ENV{LARKSPINDLE_ZIG})
  set(LARKSPINDLE_ZIG "$ENV{LARKSPINDLE_ZIG}")
endif()
if(NOT LARKSPINDLE_ZIG)
  find_program(LARKSPINDLE_ZIG zig NO_CMAKE_FIND_ROOT_PATH)
endif()
if(NOT LARKSPINDLE_ZIG)
  message(FATAL_ERROR "zig not found: run scripts/install-zig.sh, or set LARKSPINDLE_ZIG")
endif()
set(LARKSPINDLE_ZIG "${LARKSPINDLE_ZIG}" CACHE FILEPATH "The Zig compiler")
