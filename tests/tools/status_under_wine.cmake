# SPDX-License-Identifier: MIT
# `olmix.exe status` as a Windows user runs it: through olmix.dll and the
# link DLL beside it, against the simulated controller inside the link DLL.
#   cmake -DEMULATOR=<program|args> -DCOMMAND=<olmix.exe> -P status_under_wine.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${COMMAND} status
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(REPLACE "\r\n" "\n" out "${out}")
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "olmix.exe status ended with ${result}\n${err}\n${out}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "olmix.exe status wrote to stderr:\n${err}")
endif()
foreach(part "Controller      \"OLMIXSIM\"\n" "\nPositions (OP)\n" "\nSpindle\n" "\nCurrent block " "\nG functions\n"
             "\nM functions\n")
  string(FIND "${out}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "'${part}' missing in:\n${out}")
  endif()
endforeach()
# Every read succeeded: a failed one prints its status word.
if(out MATCHES "status:")
  message(FATAL_ERROR "a read failed:\n${out}")
endif()
# The three axes of the part program, by their tags.
foreach(axis X Y Z)
  if(NOT out MATCHES "\n +[0-9]+ +${axis} +[0-9]+ +[0-9]+ +[0-9]+\n")
    message(FATAL_ERROR "no position of axis ${axis} in:\n${out}")
  endif()
endforeach()
message(STATUS "olmix.exe status:\n${out}")
