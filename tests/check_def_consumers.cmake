# SPDX-License-Identifier: MIT
# Every export of olmix.def reaches the places that a caller reads about it:
#   the command: `olmix --help` lists each operation, and `olmix OPERATION
#     --help` gives its ordinal and its session form's, as olmix.def has them;
#   Python: olmix.raw declares each operation and olmix.Controller calls it
#     (the session forms follow from the name);
#   CHANGELOG.md names every export.
# The man pages are checked against olmix.def by man_page_per_export.
# Usage: cmake -DDEF=olmix.def -DCOMMAND=olmix -DSOURCE=root -P check_def_consumers.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../libolmix/exports/def_entries.cmake")

olmix_read_def("${DEF}" exports ordinals)
olmix_def_operations("${DEF}" names operation_ordinals sessions session_ordinals)

execute_process(COMMAND "${COMMAND}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${COMMAND} --help failed: ${rc}")
endif()
file(READ "${SOURCE}/python/olmix/raw.py" raw)
file(READ "${SOURCE}/python/olmix/controller.py" controller)
file(READ "${SOURCE}/CHANGELOG.md" changelog)

set(missing "")
foreach(name ordinal session session_ordinal IN ZIP_LISTS names operation_ordinals sessions session_ordinals)
  olmix_export_function("${name}" function)
  string(FIND "${help}" "\n  ${function} " at)
  if(at EQUAL -1)
    list(APPEND missing "${function}: not in olmix --help")
  endif()
  execute_process(COMMAND "${COMMAND}" ${function} --help OUTPUT_VARIABLE own ERROR_VARIABLE error RESULT_VARIABLE rc)
  string(REGEX REPLACE "[ \n]+" " " own "${own}")
  string(FIND "${own}" "Export ordinal ${ordinal}; the session form ${session} is ordinal ${session_ordinal}." at)
  if(NOT rc EQUAL 0 OR at EQUAL -1)
    list(APPEND missing "${function}: olmix ${function} --help does not give ordinals ${ordinal} and ${session_ordinal}")
  endif()
  foreach(file raw controller)
    string(FIND "${${file}}" "\"${function}\"" at)
    if(at EQUAL -1)
      list(APPEND missing "${function}: not in python/olmix/${file}.py")
    endif()
  endforeach()
endforeach()
foreach(export IN LISTS exports)
  olmix_export_function("${export}" function)
  string(FIND "${changelog}" "`${function}`" at)
  if(at EQUAL -1)
    list(APPEND missing "${function}: not in CHANGELOG.md")
  endif()
endforeach()

if(missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "exports of olmix.def that a consumer lacks:\n  ${missing}")
endif()
list(LENGTH exports n)
message(STATUS "${n} exports, each where a caller reads about it")
