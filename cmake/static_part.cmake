# SPDX-License-Identifier: MIT
# olmix_static_part(TARGET SOURCE...): a static library of the project's own
# that shared libraries link in (position-independent code) without
# exporting any of its symbols.
function(olmix_static_part target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
