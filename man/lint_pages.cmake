# SPDX-License-Identifier: MIT
# mandoc's lint of the made pages, at the level of warnings. scdoc writes an
# empty paragraph in front of every heading, which mandoc skips with a
# warning; those lines are left out, any other finding fails.
# Usage: cmake -DMANDOC=mandoc "-DPAGES=a.1;b.3" -P lint_pages.cmake
set(findings "")
foreach(page IN LISTS PAGES)
  execute_process(COMMAND "${MANDOC}" -T lint -W warning "${page}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" lines "${out}${err}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "WARNING: skipping paragraph macro: PP (empty|after SH)$")
      continue()
    endif()
    string(APPEND findings "${line}\n")
  endforeach()
endforeach()
list(LENGTH PAGES n)
if(findings)
  message(FATAL_ERROR "mandoc -T lint:\n${findings}")
endif()
message(STATUS "mandoc -T lint: ${n} pages, no findings")
