# SPDX-License-Identifier: MIT
# Reads the export lines of olmix.def: sets <names_var> and <ordinals_var>
# to two lists of equal length, in the file's order.
function(olmix_read_def def names_var ordinals_var)
  file(STRINGS "${def}" lines)
  set(names "")
  set(ordinals "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_@]*)[ \t]+@([0-9]+)")
      list(APPEND names "${CMAKE_MATCH_1}")
      list(APPEND ordinals "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${names_var} "${names}" PARENT_SCOPE)
  set(${ordinals_var} "${ordinals}" PARENT_SCOPE)
endfunction()

# The C function behind an export name: `_NAME@N` is the decorated form of
# NAME, every other export name is the function's own.
function(olmix_export_function export_name function_var)
  if(export_name MATCHES "^_(.*)@[0-9]+$")
    set(${function_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${function_var} "${export_name}" PARENT_SCOPE)
  endif()
endfunction()

# Writes `content` to `file` only when it differs from what is there, so that
# nothing that depends on the file is rebuilt for nothing.
function(olmix_write_if_changed file content)
  file(WRITE "${file}.tmp" "${content}")
  file(COPY_FILE "${file}.tmp" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.tmp")
endfunction()
