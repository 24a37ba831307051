# SPDX-License-Identifier: MIT
# What `cmake --install` puts in place: the library and the link library
# (shared objects, or DLLs with their import libraries and olmix.def), the
# public headers, the olmix and olmix-sim programs, a CMake package
# (find_package(olmix) gives olmix::olmix and olmix::olmixlink), pkg-config
# files, the Python package, the man pages (man/), the command's bash
# completion and the license text (share/doc/olmix/LICENSE).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OLMIX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/olmix" CACHE STRING
    "Where the CMake package of olmix is installed, below the prefix")
set(OLMIX_INSTALL_PYTHONDIR "${CMAKE_INSTALL_DATADIR}/olmix/python" CACHE STRING
    "Where the Python package olmix is installed, below the prefix (a directory for PYTHONPATH)")

# The programs find the libraries of the same prefix wherever it lies.
set(olmix_runtime_dir "${CMAKE_INSTALL_LIBDIR}")
if(WIN32)
  set(olmix_runtime_dir "${CMAKE_INSTALL_BINDIR}")
endif()
if(NOT WIN32 AND NOT APPLE)
  file(RELATIVE_PATH olmix_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set(olmix_program_rpath "$ORIGIN/${olmix_bin_to_lib}")
endif()

# ---- libraries and the exported targets -------------------------------------
set(olmix_exported olmix)
if(TARGET olmixlink)
  list(APPEND olmix_exported olmixlink)
endif()
# A project target that an exported target hands on to its users (a static
# library linked into the link library, an interface target of headers)
# must be exported too; walk the interface links until none is left out.
set(olmix_pending ${olmix_exported})
while(olmix_pending)
  list(POP_FRONT olmix_pending olmix_target)
  get_target_property(olmix_links ${olmix_target} INTERFACE_LINK_LIBRARIES)
  if(NOT olmix_links)
    continue()
  endif()
  foreach(olmix_link IN LISTS olmix_links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" olmix_link "${olmix_link}")
    if(TARGET ${olmix_link} AND NOT olmix_link IN_LIST olmix_exported)
      get_target_property(olmix_imported ${olmix_link} IMPORTED)
      if(NOT olmix_imported)
        list(APPEND olmix_exported ${olmix_link})
        list(APPEND olmix_pending ${olmix_link})
      endif()
    endif()
  endforeach()
endwhile()

# The targets name <prefix>/include as their include directory already.
set(olmix_includes "")
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set(olmix_includes INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS ${olmix_exported} EXPORT olmixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ${olmix_includes})

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/libolmix/include/olmix/olmix.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/olmix)
if(TARGET olmixlink)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/olmixlink/include/olmix/olmixlink.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/olmix)
endif()
if(WIN32)
  # The export list with names and ordinals, for toolchains that make their
  # own import library of olmix.dll.
  install(FILES ${OLMIX_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# ---- programs ---------------------------------------------------------------
foreach(olmix_program olmix-cli olmix-sim olmix-bridge)
  if(TARGET ${olmix_program})
    if(olmix_program_rpath)
      set_property(TARGET ${olmix_program} APPEND PROPERTY INSTALL_RPATH "${olmix_program_rpath}")
    endif()
    install(TARGETS ${olmix_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET olmix-cli AND NOT WIN32)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/olmix-cli/olmix-completion.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME olmix)
endif()

# The collector's sample configuration and a systemd unit for one collector
# per configuration file.
if(TARGET olmix_collector)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/olmix-cli/collect/dist/collect.toml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/olmix)
  set(OLMIX_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/olmix-cli/collect/dist/olmix-collect@.service.in
                 ${CMAKE_CURRENT_BINARY_DIR}/olmix-collect@.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/olmix-collect@.service DESTINATION lib/systemd/system)
endif()

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- CMake package ----------------------------------------------------------
install(EXPORT olmixTargets NAMESPACE olmix:: FILE olmixTargets.cmake
        DESTINATION ${OLMIX_INSTALL_CMAKEDIR})

set(olmix_config_in "${CMAKE_CURRENT_BINARY_DIR}/olmixConfig.cmake.in")
file(WRITE "${olmix_config_in}" [=[
# find_package(olmix) gives the imported targets olmix::olmix (the library)
# and, where it was built, olmix::olmixlink (the project's link library).
# libolmix leaves LinkSend and LinkReceive to the link library, so a program
# links olmix::olmix together with olmix::olmixlink or another link library.
@PACKAGE_INIT@

include("${CMAKE_CURRENT_LIST_DIR}/olmixTargets.cmake")
foreach(_olmix_component olmix olmixlink)
  if(TARGET olmix::${_olmix_component})
    set(olmix_${_olmix_component}_FOUND TRUE)
  else()
    set(olmix_${_olmix_component}_FOUND FALSE)
  endif()
endforeach()
unset(_olmix_component)
check_required_components(olmix)
]=])
configure_package_config_file("${olmix_config_in}" "${CMAKE_CURRENT_BINARY_DIR}/olmixConfig.cmake"
  INSTALL_DESTINATION ${OLMIX_INSTALL_CMAKEDIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/olmixConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/olmixConfig.cmake" "${CMAKE_CURRENT_BINARY_DIR}/olmixConfigVersion.cmake"
        DESTINATION ${OLMIX_INSTALL_CMAKEDIR})

# ---- pkg-config -------------------------------------------------------------
# olmix.pc: the library alone, for a host that brings its own link library;
# olmixlink.pc: the library together with the project's link library. The
# prefix is found from the file's own place, so the files stay true when
# `cmake --install --prefix` puts the tree elsewhere.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(olmix_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH olmix_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" olmix_pc_up "${olmix_pc_up}")
  set(olmix_pc_prefix "\${pcfiledir}/${olmix_pc_up}")
endif()
foreach(olmix_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${olmix_dir}}")
    set(olmix_pc_${olmix_dir} "${CMAKE_INSTALL_${olmix_dir}}")
  else()
    set(olmix_pc_${olmix_dir} "\${prefix}/${CMAKE_INSTALL_${olmix_dir}}")
  endif()
endforeach()
set(olmix_pc_head "prefix=${olmix_pc_prefix}
libdir=${olmix_pc_LIBDIR}
includedir=${olmix_pc_INCLUDEDIR}
")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/olmix.pc" "${olmix_pc_head}
Name: olmix
Description: Client library for reading from and writing to a CNC controller
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lolmix
")
set(olmix_pc_files "${CMAKE_CURRENT_BINARY_DIR}/olmix.pc")
if(TARGET olmixlink)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/olmixlink.pc" "${olmix_pc_head}
Name: olmixlink
Description: The olmix link library: simulated controller or TCP link, with olmix
Version: ${PROJECT_VERSION}
Requires: olmix = ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lolmixlink
")
  list(APPEND olmix_pc_files "${CMAKE_CURRENT_BINARY_DIR}/olmixlink.pc")
endif()
install(FILES ${olmix_pc_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- Python package ---------------------------------------------------------
# The installed package finds the libraries of its own prefix through
# _location.py, written at install time from the prefix actually used.
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python/olmix DESTINATION ${OLMIX_INSTALL_PYTHONDIR}
        PATTERN __pycache__ EXCLUDE PATTERN _location.py EXCLUDE PATTERN _version.py EXCLUDE)
# olmix.raw reads the ordinals from the one export list.
install(FILES ${OLMIX_DEF} DESTINATION ${OLMIX_INSTALL_PYTHONDIR}/olmix)
install(CODE "
  set(_olmix_package \"\${CMAKE_INSTALL_PREFIX}/${OLMIX_INSTALL_PYTHONDIR}/olmix\")
  set(_olmix_runtime \"\${CMAKE_INSTALL_PREFIX}/${olmix_runtime_dir}\")
  if(IS_ABSOLUTE \"${OLMIX_INSTALL_PYTHONDIR}\")
    set(_olmix_package \"${OLMIX_INSTALL_PYTHONDIR}/olmix\")
  endif()
  if(IS_ABSOLUTE \"${olmix_runtime_dir}\")
    set(_olmix_runtime \"${olmix_runtime_dir}\")
  endif()
  file(RELATIVE_PATH _olmix_relative \"\${_olmix_package}\" \"\${_olmix_runtime}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_olmix_package}/_location.py\")
  file(WRITE \"\$ENV{DESTDIR}\${_olmix_package}/_location.py\"
    \"# Written by the installation: where the libraries lie, from this package.\\nLIBRARY_DIR = \\\"\${_olmix_relative}\\\"\\n\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_olmix_package}/_version.py\")
  file(WRITE \"\$ENV{DESTDIR}\${_olmix_package}/_version.py\"
    \"# Written by the installation from the project's version.\\n__version__ = \\\"${PROJECT_VERSION}\\\"\\n\")
")
