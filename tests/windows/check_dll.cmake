# SPDX-License-Identifier: MIT
# Checks a DLL's tables as objdump shows them: exactly the exports of its
# .def, each name at its ordinal; for olmix.dll (LINK_DLL given), LinkSend
# and LinkReceive imported from the link DLL by ordinal 6 and 14 alone; no
# other DLL but the system's.
# Usage: cmake -DDLL=olmix.dll -DDEF=olmix.def -DOBJDUMP=objdump
#              -DLINK_DLL=olmixlink.dll -P check_dll.cmake
#        cmake -DDLL=olmixlink.dll -DDEF=olmixlink.exports.def -DOBJDUMP=objdump -P check_dll.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../libolmix/exports/def_entries.cmake")

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(failures "")
set(section "")
set(base "")
set(exports "")          # ordinal:name of every named export
set(addressed "")        # ordinals of the export address table
set(dlls "")
set(current_dll "")
set(link_imports "")     # what olmix.dll imports from the link DLL
foreach(line IN LISTS lines)
  if(line MATCHES "^Export Address Table -- Ordinal Base ([0-9]+)")
    set(section addresses)
    set(base "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
    set(section imports)
    set(current_dll "${CMAKE_MATCH_1}")
    list(APPEND dlls "${current_dll}")
  elseif(line MATCHES "^(PE File Base Relocations|The Export Tables|There is an export table)")
    set(section "")
  elseif(section STREQUAL "addresses" AND line MATCHES "^[ \t]+\\[ *[0-9]+\\] \\+base\\[ *([0-9]+)\\]")
    list(APPEND addressed "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] (.+)$")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND exports "${ordinal}:${CMAKE_MATCH_2}")
  elseif(section STREQUAL "imports" AND LINK_DLL AND current_dll STREQUAL LINK_DLL
         AND line MATCHES "^\t([0-9a-fA-F]+)\t *[0-9a-fA-F]+ +([^ ]+)$")
    # A member line: thunk, hint or ordinal, and the name, or <none> for an
    # import by ordinal, whose thunk holds the ordinal flag and the ordinal.
    if(CMAKE_MATCH_2 STREQUAL "<none>" AND CMAKE_MATCH_1 MATCHES "^8[0-9a-fA-F]*([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F])$")
      math(EXPR ordinal "0x${CMAKE_MATCH_1}")
      list(APPEND link_imports "ordinal ${ordinal}")
    else()
      list(APPEND link_imports "name ${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()

# Exports.
olmix_read_def("${DEF}" names ordinals)
set(expected "")
foreach(name ordinal IN ZIP_LISTS names ordinals)
  list(APPEND expected "${ordinal}:${name}")
endforeach()
list(SORT expected COMPARE NATURAL)
list(SORT exports COMPARE NATURAL)
if(NOT exports STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exports})
  set(extra ${exports})
  list(REMOVE_ITEM extra ${expected})
  string(APPEND failures "exports differ from ${DEF}; missing: [${missing}] not listed: [${extra}]\n")
endif()
list(SORT ordinals COMPARE NATURAL)
list(SORT addressed COMPARE NATURAL)
if(NOT addressed STREQUAL ordinals)
  string(APPEND failures "export address table holds ordinals [${addressed}], ${DEF} [${ordinals}]\n")
endif()

# Imports.
list(SORT link_imports COMPARE NATURAL)
if(LINK_DLL AND NOT link_imports STREQUAL "ordinal 6;ordinal 14")
  string(APPEND failures "imports from ${LINK_DLL}: [${link_imports}], expected [ordinal 6;ordinal 14]\n")
endif()
foreach(dll IN LISTS dlls)
  string(TOLOWER "${dll}" lower)
  if(NOT dll STREQUAL LINK_DLL AND NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|ws2_32|api-ms-win-[a-z0-9-]+)\\.dll$")
    string(APPEND failures "imports from ${dll}, which is neither the link DLL nor a system DLL\n")
  endif()
endforeach()

list(LENGTH exports export_count)
message(STATUS "${DLL}")
message(STATUS "  exports (${export_count}):")
foreach(export IN LISTS exports)
  string(REPLACE ":" "  " export "${export}")
  message(STATUS "    @${export}")
endforeach()
message(STATUS "  imports from: ${dlls}")
if(LINK_DLL)
  message(STATUS "  from ${LINK_DLL}: ${link_imports}")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
get_filename_component(def_name "${DEF}" NAME)
message(STATUS "  tables as ${def_name} lists them")
