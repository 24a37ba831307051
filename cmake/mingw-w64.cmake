# SPDX-License-Identifier: MIT
# Shared part of the MinGW-w64 toolchain files: OLMIX_MINGW_TRIPLET names the
# target (i686-w64-mingw32 or x86_64-w64-mingw32). The posix thread model of
# Debian's cross compilers provides std::thread and std::mutex to the tests;
# the library itself uses neither.
set(CMAKE_SYSTEM_NAME Windows)

foreach(tool C_COMPILER:gcc-posix CXX_COMPILER:g++-posix RC_COMPILER:windres DLLTOOL:dlltool
             NM:nm OBJDUMP:objdump AR:ar RANLIB:ranlib)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 variable)
  list(GET tool 1 program)
  find_program(CMAKE_${variable} NAMES ${OLMIX_MINGW_TRIPLET}-${program})
  if(NOT CMAKE_${variable})
    message(FATAL_ERROR "${OLMIX_MINGW_TRIPLET}-${program} not found: install "
                        "g++-mingw-w64-i686 and g++-mingw-w64-x86-64 (scripts/test-windows.sh does)")
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${OLMIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under Wine, in a prefix of the build's own. Tests are listed
# when ctest runs, not after each link, so a build needs no Wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
