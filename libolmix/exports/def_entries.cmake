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

# The operations among the exports of olmix.def: every export whose session
# form, OLMIX_Session_ and the function's name without OLMIX_, is exported
# too. Sets four lists of equal length, in the order of the ordinals: the
# export names, their ordinals, the session exports and their ordinals.
function(olmix_def_operations def names_var ordinals_var sessions_var session_ordinals_var)
  olmix_read_def("${def}" exports ordinals)
  set(names "")
  set(operation_ordinals "")
  set(sessions "")
  set(session_ordinals "")
  foreach(export ordinal IN ZIP_LISTS exports ordinals)
    olmix_export_function("${export}" function)
    string(REGEX REPLACE "^OLMIX_" "" bare "${function}")
    list(FIND exports "OLMIX_Session_${bare}" at)
    if(at GREATER_EQUAL 0)
      list(GET ordinals ${at} session_ordinal)
      list(APPEND names "${export}")
      list(APPEND operation_ordinals "${ordinal}")
      list(APPEND sessions "OLMIX_Session_${bare}")
      list(APPEND session_ordinals "${session_ordinal}")
    endif()
  endforeach()
  set(${names_var} "${names}" PARENT_SCOPE)
  set(${ordinals_var} "${operation_ordinals}" PARENT_SCOPE)
  set(${sessions_var} "${sessions}" PARENT_SCOPE)
  set(${session_ordinals_var} "${session_ordinals}" PARENT_SCOPE)
endfunction()

# Writes olmix.def as a C++ header for the command and the tests:
# olmix_def::kExports, every export line, and olmix_def::kOperations, every
# operation with its session export, both in the order of the ordinals; and
# olmix_def::follows_the_operations, which tells whether a table of the
# command or of the tests has a row for each operation, in that order.
function(olmix_write_def_header def out)
  olmix_read_def("${def}" exports ordinals)
  olmix_def_operations("${def}" names operation_ordinals sessions session_ordinals)
  string(CONCAT text "// Made by the build from libolmix/exports/olmix.def: edit that file, not this one.\n"
           "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <iterator>\n#include <string_view>\n\n"
           "namespace olmix_def {\n\n"
           "struct Export {\n    const char* name;  // as olmix.def writes it: _OLMIX_Mirror2@16\n"
           "    uint16_t ordinal;\n};\n\ninline constexpr Export kExports[] = {\n")
  foreach(export ordinal IN ZIP_LISTS exports ordinals)
    string(APPEND text "    {\"${export}\", ${ordinal}},\n")
  endforeach()
  string(APPEND text "};\n\nstruct Operation {\n    const char* name;      // the export, as olmix.def writes it\n"
         "    const char* function;  // the C function behind it: OLMIX_Mirror2\n    uint16_t ordinal;\n"
         "    const char* session;  // the session export\n    uint16_t sessionOrdinal;\n};\n\n"
         "inline constexpr Operation kOperations[] = {\n")
  foreach(name ordinal session session_ordinal IN ZIP_LISTS names operation_ordinals sessions session_ordinals)
    olmix_export_function("${name}" function)
    string(APPEND text "    {\"${name}\", \"${function}\", ${ordinal}, \"${session}\", ${session_ordinal}},\n")
  endforeach()
  string(APPEND text "};\n\n"
         "// Whether `rows` are the operations in the order of olmix.def: the `name`\n"
         "// of each row is the `field` of the operation, its C function unless told.\n"
         "template <class Rows, class Row>\n"
         "constexpr bool follows_the_operations(const Rows& rows, const char* Row::*name,\n"
         "                                      const char* Operation::*field = &Operation::function) {\n"
         "    if (std::size(rows) != std::size(kOperations)) return false;\n"
         "    for (std::size_t i = 0; i < std::size(kOperations); ++i) {\n"
         "        if (std::string_view(rows[i].*name) != kOperations[i].*field) return false;\n"
         "    }\n    return true;\n}\n\n}  // namespace olmix_def\n")
  olmix_write_if_changed("${out}" "${text}")
endfunction()
