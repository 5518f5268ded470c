# The Windows build (cmake/toolchains/windows-x86_64-mingw.cmake): the
# parts of the product that have their Windows side, and their tests. The
# platform layer's Windows side (lib/platform_win.*, with the slot's file
# rules: bounded reads, own files, atomic replacement), the parts of lib/
# built over it, the client channels (api/app_ipc.cpp), the client runtime
# (api/, a library) and the VBoxManage simulator are here, and the job
# driver's and VM controller's own code is compiled; the wrapper and the
# client simulator are not linked for Windows yet.
# 64-bit file sizes and offsets in the C library's calls (struct stat is
# _stat64, off_t 64 bits), as on POSIX: a disk image or a log passes 2 GiB.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# lib/: the platform layer's Windows side (lib/platform_win.*) in place of
# the POSIX one (lib/platform.cpp), and the files built over it.
set(korvalib_win_srcs platform_win.cpp md5.cpp status_text.cpp filesys.cpp util.cpp miofile.cpp xml_parser.cpp
    xml_util.cpp prefs.cpp hostinfo.cpp proxy_info.cpp coproc.cpp)
list(TRANSFORM korvalib_win_srcs PREPEND ${CMAKE_SOURCE_DIR}/lib/)
add_library(korvalib STATIC ${korvalib_win_srcs})
target_include_directories(korvalib PUBLIC ${CMAKE_SOURCE_DIR}/lib)
# RegGetValueW (the install directory in the registry) lives in ADVAPI32.
target_link_libraries(korvalib PUBLIC advapi32 Threads::Threads)
# The names the first parts of the port linked against.
add_library(korvaplatform_win ALIAS korvalib)
add_library(korvaportable_win ALIAS korvalib)
# The client channels: the same code and layout as on POSIX, over the file
# mapping of the platform layer.
add_library(korvaipc_win STATIC ${CMAKE_SOURCE_DIR}/api/app_ipc.cpp)
target_include_directories(korvaipc_win PUBLIC ${CMAKE_SOURCE_DIR}/api)
target_link_libraries(korvaipc_win PUBLIC korvalib)

# ---- the wrapper (wrapper/): its own code compiled for Windows, so that a
# POSIX call slipping into it fails this build. Not linked yet: larkspindle.exe
# needs the rest of lib/ (the network, host, preference and diagnostics
# parts) and the client runtime (api/) built for Windows; vm/ports.cpp waits
# for lib's network part (its sockets).
file(GLOB wrapper_win_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/wrapper/job/*.cpp ${CMAKE_SOURCE_DIR}/wrapper/vm/*.cpp)
list(FILTER wrapper_win_srcs EXCLUDE REGEX "/vm/ports\\.cpp$")
add_library(vboxwrap_objects OBJECT ${wrapper_win_srcs} ${CMAKE_SOURCE_DIR}/wrapper/main.cpp)
target_include_directories(vboxwrap_objects PRIVATE ${CMAKE_SOURCE_DIR}/wrapper ${CMAKE_SOURCE_DIR}/api
                                                    ${CMAKE_SOURCE_DIR}/lib)
target_compile_definitions(vboxwrap_objects PRIVATE
  LARKSPINDLE_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  LARKSPINDLE_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  LARKSPINDLE_VERSION_RELEASE=${PROJECT_VERSION_PATCH})

# ---- the simulators (sim/): VBoxManage.exe in simbin/vbox, alone in its
# directory as on POSIX, so that it can go first on PATH.
include(GNUInstallDirs)
set(LARKSPINDLE_SIMBIN_DIR ${CMAKE_BINARY_DIR}/simbin)
add_subdirectory(sim/vbox)

if(LARKSPINDLE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  # The program the tests start (tests/windows/apps/win_helper.cpp); wmain,
  # so that its arguments come through the C runtime's wide splitter.
  add_executable(win_helper ${CMAKE_SOURCE_DIR}/tests/windows/apps/win_helper.cpp)
  target_link_libraries(win_helper PRIVATE korvaipc_win)
  target_link_options(win_helper PRIVATE -municode)
  set_target_properties(win_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

  # One test program per file, each one ctest test run under the emulator
  # (Wine, from scripts/test-windows.sh) with its cases listed by GoogleTest.
  file(GLOB win_test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/test_*.cpp)
  foreach(src ${win_test_srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE korvaipc_win GTest::gmock_main shell32)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows)
    add_dependencies(${name} win_helper vboxsim_VBoxManage)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit-tests)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endforeach()

  # A test program built from the same files as on Linux (SOURCES...),
  # linked with LIBRARY, one ctest test run under the emulator.
  function(add_shared_source_test name library)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE ${library} GTest::gmock_main)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/tests/windows)
    add_dependencies(${name} win_helper)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit-tests)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  endfunction()

  # lib/'s own tests, the same files as on Linux (a case that cannot hold
  # on Windows skips there, saying why).
  foreach(src lib/test_status_text.cpp lib/test_md5.cpp lib/test_miofile.cpp lib/test_xml_parser.cpp
          lib/test_xml_util.cpp sys/test_filesys.cpp sys/test_util.cpp data/test_prefs.cpp data/test_hostinfo.cpp
          data/test_proxy_info.cpp coproc/test_coproc.cpp)
    get_filename_component(name ${src} NAME_WE)
    add_shared_source_test(${name} korvalib ${CMAKE_SOURCE_DIR}/tests/${src})
  endforeach()
endif()

# The client runtime (api/): the same code as on POSIX; its alarm, the
# worker's hold, the end requests and the forking mode are the platform
# layer's.
add_library(korvaapi STATIC ${CMAKE_SOURCE_DIR}/api/app_init_data.cpp ${CMAKE_SOURCE_DIR}/api/korva_api.cpp
            ${CMAKE_SOURCE_DIR}/api/korva_services.cpp ${CMAKE_SOURCE_DIR}/api/korva_timer.cpp)
target_link_libraries(korvaapi PUBLIC korvaipc_win korvalib)

if(LARKSPINDLE_TESTS)
  # The runtime's own tests, the same files as on Linux, with the Windows
  # side of their support.
  # The timer and services tests, the runtime's test application and the
  # jobs run with it (tests/windows/runtime/) link the runtime whole, which
  # needs these parts of lib/ built for Windows; until korvalib holds them
  # all they wait, and the configuration says so.
  set(runtime_tests runtime/test_app_ipc.cpp)
  get_target_property(korvalib_srcs korvalib SOURCES)
  set(runtime_links TRUE)
  foreach(part prefs hostinfo proxy_info coproc diagnostics crash_report procinfo)
    set(found FALSE)
    foreach(s ${korvalib_srcs})
      if(s MATCHES "/lib/${part}\\.cpp$")
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      set(runtime_links FALSE)
      list(APPEND runtime_missing ${part})
    endif()
  endforeach()
  if(runtime_links)
    list(APPEND runtime_tests runtime/test_runtime_timer.cpp runtime/test_runtime_services.cpp)
    add_executable(runtime_testapp ${CMAKE_SOURCE_DIR}/tests/apps/runtime_testapp.cpp)
    target_link_libraries(runtime_testapp PRIVATE korvaapi)
    set_target_properties(runtime_testapp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    add_executable(test_win_runtime_job ${CMAKE_SOURCE_DIR}/tests/windows/runtime/test_win_runtime_job.cpp)
    target_link_libraries(test_win_runtime_job PRIVATE korvaipc_win GTest::gmock_main)
    target_include_directories(test_win_runtime_job PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows)
    add_dependencies(test_win_runtime_job win_helper runtime_testapp)
    set_target_properties(test_win_runtime_job PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit-tests)
    add_test(NAME test_win_runtime_job COMMAND test_win_runtime_job --gtest_color=no)
  else()
    message(STATUS "The runtime's timer, services and job tests wait for lib/ on Windows: ${runtime_missing}")
  endif()
  foreach(src ${runtime_tests})
    get_filename_component(name ${src} NAME_WE)
    add_shared_source_test(${name} korvaapi ${CMAKE_SOURCE_DIR}/tests/${src}
                           ${CMAKE_SOURCE_DIR}/tests/windows/runtime_support_win.cpp
                           ${CMAKE_SOURCE_DIR}/tests/support/runtime_support_text.cpp)
  endforeach()
endif()
