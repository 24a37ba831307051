# SPDX-License-Identifier: MIT
# Every export of a release (released_exports.txt) is still in olmix.def under
# its name and at its ordinal; olmix.def may add exports, never move one.
# Usage: cmake -DDEF=olmix.def -DRELEASED=released_exports.txt -P check_released_ordinals.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../libolmix/exports/def_entries.cmake")

olmix_read_def("${DEF}" names ordinals)
file(STRINGS "${RELEASED}" released REGEX "^[^#]")
set(moved "")
foreach(line IN LISTS released)
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_@]*) @([0-9]+)$")
    message(FATAL_ERROR "${RELEASED}: not NAME @ORDINAL: '${line}'")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(ordinal "${CMAKE_MATCH_2}")
  list(FIND names "${name}" at)
  if(at EQUAL -1)
    list(APPEND moved "${name} @${ordinal}: no longer exported")
  else()
    list(GET ordinals ${at} now)
    if(NOT now EQUAL ordinal)
      list(APPEND moved "${name} @${ordinal}: now at @${now}")
    endif()
  endif()
endforeach()
if(moved)
  list(JOIN moved "\n  " moved)
  message(FATAL_ERROR "olmix.def breaks released exports:\n  ${moved}")
endif()
