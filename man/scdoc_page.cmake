# SPDX-License-Identifier: MIT
# Makes one man page: the project's version in place of @OLMIX_VERSION@, then scdoc.
# Usage: cmake -DSCDOC=scdoc -DIN=page.3.scd -DOUT=man3/page.3 -DVERSION=x.y.z -P scdoc_page.cmake
file(READ "${IN}" text)
string(REPLACE "@OLMIX_VERSION@" "${VERSION}" text "${text}")
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUT}.scd" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUT}.scd" OUTPUT_FILE "${OUT}" ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE "${OUT}.scd")
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "scdoc failed on ${IN}: ${err}")
endif()
