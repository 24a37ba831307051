# SPDX-License-Identifier: MIT
# Turns libolmix/exports/olmix.def into the two module definitions of olmix.dll:
#   OUT, for the link: `NAME = SYMBOL @ORDINAL`, which exports SYMBOL under
#     the NAME and at the ordinal that olmix.def gives it;
#   IMPORTS_OUT, for dlltool: `SYMBOL @ORDINAL == NAME`, an import library
#     whose symbols are those that callers of the header reference and whose
#     imports name the exports.
# Two files, because the link's own import library holds symbols made from
# the export names, which a 32-bit stdcall caller does not reference; and a
# link from the second form orders the DLL's name table by SYMBOL, so the
# loader's binary search misses a name that sorts otherwise
# (`_OLMIX_Mirror2@16`).
# SYMBOL is the function's decorated symbol on 32-bit Windows (`NAME@N`, N
# the bytes of its arguments), read from the objects. An operation that is
# not compiled yet is left out with a warning; the export tests then fail.
# Usage: cmake -DDEF=olmix.def -DOUT=olmix.dll.def -DIMPORTS_OUT=imports.def
#              -DNM=nm -DSTDCALL=ON|OFF -DOBJECTS=a.obj|b.obj -P module_definition.cmake
include("${CMAKE_CURRENT_LIST_DIR}/def_entries.cmake")

string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND "${NM}" -g --defined-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the objects of olmix")
endif()

olmix_read_def("${DEF}" names ordinals)
set(exports "")
set(imports "")
set(missing "")
foreach(name ordinal IN ZIP_LISTS names ordinals)
  olmix_export_function("${name}" function)
  if(STDCALL)
    # COFF symbols of 32-bit code carry a leading underscore; a module
    # definition names them without it.
    if(symbols MATCHES "[ \t]T _${function}@([0-9]+)[\r\n]")
      set(argument_bytes "${CMAKE_MATCH_1}")
      set(internal "${function}@${argument_bytes}")
      # A decorated export name states the argument bytes itself.
      if(name MATCHES "@([0-9]+)$" AND NOT CMAKE_MATCH_1 STREQUAL argument_bytes)
        message(FATAL_ERROR "${name}: ${function} takes ${argument_bytes} bytes of arguments")
      endif()
    else()
      set(internal "")
    endif()
  elseif(symbols MATCHES "[ \t]T ${function}[\r\n]")
    set(internal "${function}")
  else()
    set(internal "")
  endif()
  if(internal STREQUAL "")
    list(APPEND missing "${name}")
  else()
    string(APPEND exports "    ${name} = ${internal} @${ordinal}\n")
    string(APPEND imports "    ${internal} @${ordinal} == ${name}\n")
  endif()
endforeach()
if(missing)
  message(WARNING "olmix.dll: not compiled, so not exported: ${missing}")
endif()

olmix_write_if_changed("${OUT}" "LIBRARY \"olmix.dll\"\nEXPORTS\n${exports}")
olmix_write_if_changed("${IMPORTS_OUT}" "LIBRARY \"olmix.dll\"\nEXPORTS\n${imports}")
