# Rules that must come after CMake's own Apple ones (read through
# CMAKE_USER_MAKE_RULES_OVERRIDE): Zig's linker knows no "-v", which CMake
# passes on to it while probing the compiler, and archives are made by
# Zig's own archiver, which writes the index Mach-O linkers read.
foreach(lang C CXX)
  set(CMAKE_${lang}_VERBOSE_FLAG "-v")
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${LARKSPINDLE_ZIG}\" ar --format=darwin qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${LARKSPINDLE_ZIG}\" ar --format=darwin q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${LARKSPINDLE_ZIG}\" ranlib <TARGET>")
endforeach()
