# Installation layout and the release archive, in one place so that every
# platform's build (the Linux one and the macOS cross-build) ships the same
# files under the same names:
#   larkspindle-VERSION-PLATFORM.tar.gz, PLATFORM e.g. linux-x86_64.
# Components: "wrapper" (the program, its man page, reference, example job
# and licence; installed and packed by default) and "simulators" (the
# client and VBoxManage stand-ins with their manuals, for project authors
# trying a job; only on request: cmake --install BUILD --component simulators).
include(GNUInstallDirs)

if(TARGET larkspindle)
  install(TARGETS larkspindle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT wrapper)
endif()
# The example jobs beside the first one, each in a directory of its own.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/web ${PROJECT_SOURCE_DIR}/examples/completion
                  ${PROJECT_SOURCE_DIR}/examples/base-image
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT wrapper)
# The man page carries the version of this build.
configure_file(${PROJECT_SOURCE_DIR}/docs/larkspindle.1 ${CMAKE_BINARY_DIR}/docs/larkspindle.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/docs/larkspindle.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT wrapper)
file(GLOB larkspindle_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${larkspindle_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT wrapper)
install(FILES ${PROJECT_SOURCE_DIR}/examples/vbox_job.xml ${PROJECT_SOURCE_DIR}/examples/input.txt
              ${PROJECT_SOURCE_DIR}/examples/vm_image.vdi ${PROJECT_SOURCE_DIR}/examples/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT wrapper)

# The licence travels with every install and archive, whichever component.
foreach(component wrapper simulators)
  if(component STREQUAL "simulators")
    set(optional EXCLUDE_FROM_ALL)
  else()
    set(optional "")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT ${component} ${optional})
endforeach()

# The VBoxManage stand-in goes into a directory of its own, never onto the
# search path beside a real VirtualBox: put that directory first on PATH
# to use it.
if(TARGET korva_client_sim)
  install(TARGETS korva_client_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT simulators EXCLUDE_FROM_ALL)
endif()
if(TARGET vboxsim_VBoxManage)
  install(TARGETS vboxsim_VBoxManage RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/larkspindle/vbox
          COMPONENT simulators EXCLUDE_FROM_ALL)
endif()
# Their manuals, where their --help texts say (sim/*/CMakeLists.txt).
install(FILES ${PROJECT_SOURCE_DIR}/sim/client/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/simulators
        RENAME korva_client_sim.md COMPONENT simulators EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/sim/vbox/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/simulators
        RENAME VBoxManage.md COMPONENT simulators EXCLUDE_FROM_ALL)

# PLATFORM of the archive name: the target system and processor, lower case.
if(NOT LARKSPINDLE_PACKAGE_PLATFORM)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" LARKSPINDLE_PACKAGE_PLATFORM)
endif()
set(CPACK_PACKAGE_NAME larkspindle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "larkspindle")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Job wrapper that runs a KORVA work unit inside a VirtualBox VM")
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME larkspindle-${PROJECT_VERSION}-${LARKSPINDLE_PACKAGE_PLATFORM})
set(CPACK_COMPONENTS_ALL wrapper)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
# CMake strips Mach-O executables with the options of Apple's strip, which
# the LLVM strip of a Linux machine refuses; unstripped, the macOS binary
# also keeps the symbol table its crash report names functions from.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CPACK_STRIP_FILES OFF)
endif()
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
