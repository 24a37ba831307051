# SPDX-License-Identifier: MIT
# olmix_internal_library(NAME SOURCE...): a static library of the project's
# own, linked into its shared libraries and programs: position-independent,
# and exporting nothing from a shared library that links it.
function(olmix_internal_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
