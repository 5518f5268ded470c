# macOS on Apple silicon: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/macos-arm64.cmake
set(LARKSPINDLE_MACOS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
