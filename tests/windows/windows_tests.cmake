# SPDX-License-Identifier: MIT
# The tests of the Windows build, included from tests/CMakeLists.txt. The
# double becomes the link DLL under the file name that olmix.dll imports
# from, with LinkSend and LinkReceive at their ordinals; olmix.dll is copied
# beside the test programs, where Windows looks for DLLs first.
include(${PROJECT_SOURCE_DIR}/libolmix/exports/link_entry_points.cmake)
set(link_double_def ${CMAKE_CURRENT_BINARY_DIR}/link_double.def)
olmix_write_link_def(${link_double_def} EXPORT ${OLMIX_LINK_DLL})
target_sources(olmix_link_double PRIVATE ${link_double_def})
get_filename_component(link_dll_name ${OLMIX_LINK_DLL} NAME_WLE)
set_target_properties(olmix_link_double PROPERTIES PREFIX "" OUTPUT_NAME ${link_dll_name})

add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/olmix.dll
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:olmix> ${CMAKE_CURRENT_BINARY_DIR}/olmix.dll
  DEPENDS olmix $<TARGET_FILE:olmix>
  COMMENT "olmix.dll beside the test programs")
add_custom_target(olmix_dll_beside_tests ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/olmix.dll)
add_dependencies(olmix_unit_tests olmix_dll_beside_tests)

# olmix.dll as a host application sees it: loaded at run time, every export
# looked up by name and by ordinal, every operation called by its ordinal.
add_executable(olmix_dll_tests ${CMAKE_CURRENT_LIST_DIR}/dll_test.cpp)
target_include_directories(olmix_dll_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(olmix_dll_tests PRIVATE olmix_def olmix_link_double GTest::gtest_main)
target_compile_definitions(olmix_dll_tests PRIVATE OLMIX_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(olmix_dll_tests olmix_dll_beside_tests)
gtest_discover_tests(olmix_dll_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The export and import tables, read from the file as objdump shows them.
add_test(NAME olmix_dll_tables
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:olmix> -DDEF=${OLMIX_DEF} -DOBJDUMP=${CMAKE_OBJDUMP}
          -DLINK_DLL=${OLMIX_LINK_DLL} -P ${CMAKE_CURRENT_LIST_DIR}/check_dll.cmake)
if(TARGET olmixlink)
  # The link DLL's: its own entry points and LinkSend and LinkReceive at the
  # ordinals that olmix.dll imports.
  add_test(NAME olmixlink_dll_tables
    COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:olmixlink> -DDEF=${OLMIXLINK_EXPORTS_DEF} -DOBJDUMP=${CMAKE_OBJDUMP}
            -P ${CMAKE_CURRENT_LIST_DIR}/check_dll.cmake)
endif()
