# SPDX-License-Identifier: MIT
# 64-bit Windows: olmix.dll with the same export names and ordinals.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(OLMIX_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
