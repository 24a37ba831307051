# SPDX-License-Identifier: MIT
# The live parts free of any test framework (live_processes.h), for the
# collector's tests and for the bench, whichever of them comes first.
# Needs OLMIX_MOSQUITTO_BROKER and the olmix-sim target.
if(NOT TARGET olmix_live_processes)
  add_library(olmix_live_processes STATIC ${CMAKE_CURRENT_LIST_DIR}/live_processes.cpp)
  target_include_directories(olmix_live_processes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(olmix_live_processes PRIVATE MOSQUITTO_BROKER="${OLMIX_MOSQUITTO_BROKER}"
    PUBLIC OLMIX_SIM="$<TARGET_FILE:olmix-sim>")
endif()
