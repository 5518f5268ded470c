# Installation layout and the release archive, in one place so that every
# platform's build (the Linux one and the macOS cross-build) ships the same
# files under the same names:
#   larkspindle-VERSION-PLATFORM.tar.gz, PLATFORM e.g. linux-x86_64.
# Components: "wrapper" (the program, its man page, reference, example job
# and licence; installed by default) and "simulators" (the client and
# VBoxManage stand-ins with their manuals, for project authors trying a
# job; installed on request: cmake --install BUILD --component simulators).
# The release archive holds both, so that a job can be tried from it alone
# (examples/run-example.sh).
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/ShippedDocs.cmake)

if(TARGET larkspindle)
  install(TARGETS larkspindle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT wrapper)
endif()
# The example jobs, each in a directory of its own; their Markdown files are
# shipped with links that hold in the install.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/web ${PROJECT_SOURCE_DIR}/examples/completion
                  ${PROJECT_SOURCE_DIR}/examples/base-image
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT wrapper PATTERN "*.md" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/vbox_job.xml ${PROJECT_SOURCE_DIR}/examples/input.txt
              ${PROJECT_SOURCE_DIR}/examples/vm_image.vdi
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT wrapper)
file(GLOB_RECURSE larkspindle_example_docs RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/examples/*.md)
foreach(doc ${larkspindle_example_docs})
  larkspindle_install_markdown(${doc} COMPONENT wrapper)
endforeach()
# The one command that runs the example job from an install with the
# simulators, or from the unpacked release archive: it finds the install's
# programs from its own place.
file(RELATIVE_PATH LARKSPINDLE_EXAMPLES_TO_PREFIX /prefix/${CMAKE_INSTALL_DOCDIR}/examples /prefix)
configure_file(${PROJECT_SOURCE_DIR}/examples/run-example.sh.in ${CMAKE_BINARY_DIR}/shipped/run-example.sh @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/shipped/run-example.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT wrapper)
# The man page carries the version of this build.
configure_file(${PROJECT_SOURCE_DIR}/docs/larkspindle.1 ${CMAKE_BINARY_DIR}/docs/larkspindle.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/docs/larkspindle.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT wrapper)
file(GLOB larkspindle_docs RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(doc ${larkspindle_docs})
  larkspindle_install_markdown(${doc} COMPONENT wrapper)
endforeach()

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
larkspindle_install_markdown(sim/client/README.md COMPONENT simulators EXCLUDE_FROM_ALL)
larkspindle_install_markdown(sim/vbox/README.md COMPONENT simulators EXCLUDE_FROM_ALL)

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
# Both components, staged into one tree (a plain archive would install
# only the default ones; a component archive lists a file that both
# install twice).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};wrapper;/"
                                 "${CMAKE_BINARY_DIR};${PROJECT_NAME};simulators;/")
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
