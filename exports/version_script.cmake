# Turns exports/olmix.def into an ELF version script. An ELF symbol cannot
# carry a stdcall decoration, so `_NAME@N` becomes `NAME`.
# Usage: cmake -DDEF=olmix.def -DOUT=olmix.map -P version_script.cmake
file(STRINGS "${DEF}" lines)
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_@]*)[ \t]+@([0-9]+)")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^_(.*)@[0-9]+$")
      set(name "${CMAKE_MATCH_1}")
    endif()
    string(APPEND names "    ${name};\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "{\n  global:\n${names}  local:\n    *;\n};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
