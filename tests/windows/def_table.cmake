# SPDX-License-Identifier: MIT
# Writes the export lines of olmix.def as C++ initialisers, {"name", ordinal},
# so the DLL test checks the list that the build used.
# Usage: cmake -DDEF=olmix.def -DOUT=olmix_def_exports.inc -P def_table.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../libolmix/exports/def_entries.cmake")
olmix_read_def("${DEF}" names ordinals)
set(text "")
foreach(name ordinal IN ZIP_LISTS names ordinals)
  string(APPEND text "{\"${name}\", ${ordinal}},\n")
endforeach()
olmix_write_if_changed("${OUT}" "${text}")
