# CPack pre-build script of the macOS archive (see scripts/build-macos.sh):
# CPack has staged the arm64 build's install; every Mach-O executable in it
# is joined with its counterpart of the x86_64 build into one universal
# file. Given with cpack -D: LARKSPINDLE_LIPO (the lipo tool) and
# LARKSPINDLE_X86_64_STAGE (the x86_64 build installed with the same layout;
# neither is stripped, see cmake/Packaging.cmake).
foreach(var LARKSPINDLE_LIPO LARKSPINDLE_X86_64_STAGE CPACK_TEMPORARY_INSTALL_DIRECTORY)
  if(NOT ${var})
    message(FATAL_ERROR "MacosUniversal.cmake: ${var} not set")
  endif()
endforeach()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(joined 0)
foreach(f ${staged})
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "cffaedfe")  # a 64-bit Mach-O image, little-endian
    continue()
  endif()
  file(RELATIVE_PATH rel "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" "${f}")
  set(other "${LARKSPINDLE_X86_64_STAGE}/${rel}")
  if(NOT EXISTS "${other}")
    message(FATAL_ERROR "MacosUniversal.cmake: no x86_64 counterpart of ${rel}")
  endif()
  execute_process(COMMAND "${LARKSPINDLE_LIPO}" -create "${other}" "${f}" -output "${f}.universal"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "MacosUniversal.cmake: ${LARKSPINDLE_LIPO} failed on ${rel}")
  endif()
  file(RENAME "${f}.universal" "${f}")
  file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  math(EXPR joined "${joined} + 1")
endforeach()
if(joined EQUAL 0)
  message(FATAL_ERROR "MacosUniversal.cmake: no Mach-O executable staged")
endif()
