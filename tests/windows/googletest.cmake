# SPDX-License-Identifier: MIT
# GoogleTest for the Windows build, compiled with the cross compiler from the
# sources of Debian's googletest package.
set(OLMIX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${OLMIX_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${OLMIX_GOOGLETEST_SOURCE}: "
                      "apt-get install googletest, or set OLMIX_GOOGLETEST_SOURCE")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock")
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest")
add_subdirectory(${OLMIX_GOOGLETEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# Every test program of the Windows build waits, before its first test, for
# GoogleTest's watcher of the main thread to have started (see the file).
target_sources(gtest_main INTERFACE ${CMAKE_CURRENT_LIST_DIR}/watcher_started.cpp)
