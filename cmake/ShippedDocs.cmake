# The Markdown files an install and the release archive ship. Their
# relative links are written for the source tree (docs/, examples/, sim/);
# the install puts those files elsewhere (share/doc/larkspindle/,
# share/man/man1/, simulators/NAME.md), so each file is shipped as a copy
# whose links name the installed files. A link to something not shipped is
# left as it is, and the install's link check (tests/e2e/test_e2e_install.cpp)
# reports it.

# Where a shipped source file lands, relative to the install prefix: whole
# files first, then directories (prefix match).
set(LARKSPINDLE_SHIPPED_FILES
    "docs/larkspindle.1=${CMAKE_INSTALL_MANDIR}/man1/larkspindle.1"
    "sim/vbox/README.md=${CMAKE_INSTALL_DOCDIR}/simulators/VBoxManage.md"
    "sim/client/README.md=${CMAKE_INSTALL_DOCDIR}/simulators/korva_client_sim.md"
    "LICENSE=${CMAKE_INSTALL_DOCDIR}/LICENSE")
set(LARKSPINDLE_SHIPPED_DIRS
    "docs=${CMAKE_INSTALL_DOCDIR}"
    "examples=${CMAKE_INSTALL_DOCDIR}/examples")

# The installed path (relative to the prefix) of a source path (relative to
# the source tree), or "" when it is not shipped.
function(larkspindle_shipped_path source out)
  foreach(pair ${LARKSPINDLE_SHIPPED_FILES})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    if(source STREQUAL from)
      set(${out} "${to}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  foreach(pair ${LARKSPINDLE_SHIPPED_DIRS})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(LENGTH "${from}/" n)
    string(SUBSTRING "${source}/" 0 ${n} head)
    if(head STREQUAL "${from}/")
      string(SUBSTRING "${source}" ${n} -1 rest)
      if(rest STREQUAL "")
        set(${out} "${to}" PARENT_SCOPE)
      else()
        set(${out} "${to}/${rest}" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Installs the source file SOURCE (relative to the source tree) as the
# Markdown file it is shipped as, its relative links pointing at the
# installed files. Further arguments go to install(FILES) (COMPONENT ...).
function(larkspindle_install_markdown source)
  larkspindle_shipped_path("${source}" dest)
  if(dest STREQUAL "")
    message(FATAL_ERROR "ShippedDocs.cmake: ${source} has no place in the install")
  endif()
  set(src "${PROJECT_SOURCE_DIR}/${source}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
  file(READ "${src}" text)
  get_filename_component(src_dir "${src}" DIRECTORY)
  get_filename_component(dest_dir "${dest}" DIRECTORY)
  # Each link's "](" becomes a marker first: a "]" in a list element would
  # join it with the next one.
  string(REGEX MATCHALL "\\]\\([^) \t\n]+\\)" links "${text}")
  string(REPLACE "](" "@LINK@" links "${links}")
  if(links)
    list(REMOVE_DUPLICATES links)
  endif()
  foreach(marked ${links})
    string(REPLACE "@LINK@" "](" link "${marked}")
    string(REGEX REPLACE "^@LINK@(.*)\\)$" "\\1" target "${marked}")
    if(target MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:" OR target MATCHES "^#")
      continue()
    endif()
    set(anchor "")
    if(target MATCHES "^([^#]*)(#.*)$")
      set(target "${CMAKE_MATCH_1}")
      set(anchor "${CMAKE_MATCH_2}")
    endif()
    get_filename_component(absolute "${target}" ABSOLUTE BASE_DIR "${src_dir}")
    file(RELATIVE_PATH in_source "${PROJECT_SOURCE_DIR}" "${absolute}")
    larkspindle_shipped_path("${in_source}" installed)
    if(installed STREQUAL "")
      continue()
    endif()
    file(RELATIVE_PATH relative "/prefix/${dest_dir}" "/prefix/${installed}")
    if(target MATCHES "/$")
      set(relative "${relative}/")
    endif()
    string(REPLACE "${link}" "](${relative}${anchor})" text "${text}")
  endforeach()
  set(copy "${CMAKE_BINARY_DIR}/shipped/${dest}")
  if(EXISTS "${copy}")
    file(READ "${copy}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${copy}" "${text}")
  endif()
  get_filename_component(name "${dest}" NAME)
  install(FILES "${copy}" DESTINATION "${dest_dir}" RENAME "${name}" ${ARGN})
endfunction()
