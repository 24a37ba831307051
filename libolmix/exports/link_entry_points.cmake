# SPDX-License-Identifier: MIT
# The link library's two entry points that olmix calls, by ordinal: send at
# 6, receive at 14. On 32-bit Windows they are stdcall, their symbols carry
# the bytes of their arguments (core/link.h): a handle and an address for
# LinkSend, a handle, an address and the expected reply code for LinkReceive.
include(${CMAKE_CURRENT_LIST_DIR}/def_entries.cmake)

set(OLMIX_LINK_ENTRY_POINTS "LinkSend:6:8" "LinkReceive:14:12")

# Writes a module definition of the two entry points to `out`, followed by
# any further NAME:ORDINAL:ARGUMENT_BYTES entries given after `dll`.
#   IMPORT: olmix's imports from `dll`, by ordinal alone (for dlltool);
#   EXPORT: a link library's exports, named and at their ordinals.
function(olmix_write_link_def out kind dll)
  set(text "LIBRARY \"${dll}\"\nEXPORTS\n")
  foreach(entry IN LISTS OLMIX_LINK_ENTRY_POINTS ARGN)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 ordinal)
    list(GET entry 2 argument_bytes)
    set(symbol "${name}")
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(symbol "${name}@${argument_bytes}")
    endif()
    if(kind STREQUAL "IMPORT")
      string(APPEND text "    ${symbol} @${ordinal} NONAME\n")
    else()
      string(APPEND text "    ${name} = ${symbol} @${ordinal}\n")
    endif()
  endforeach()
  olmix_write_if_changed("${out}" "${text}")
endfunction()
