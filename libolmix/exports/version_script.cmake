# SPDX-License-Identifier: MIT
# Turns libolmix/exports/olmix.def into an ELF version script. An ELF symbol cannot
# carry a stdcall decoration, so `_NAME@N` becomes `NAME`.
# Usage: cmake -DDEF=olmix.def -DOUT=olmix.map -P version_script.cmake
include("${CMAKE_CURRENT_LIST_DIR}/def_entries.cmake")
olmix_read_def("${DEF}" exports ordinals)
set(names "")
foreach(export IN LISTS exports)
  olmix_export_function("${export}" name)
  string(APPEND names "    ${name};\n")
endforeach()
olmix_write_if_changed("${OUT}" "{\n  global:\n${names}  local:\n    *;\n};\n")
