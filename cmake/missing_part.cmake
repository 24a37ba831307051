# SPDX-License-Identifier: MIT
# olmix_missing_part(MESSAGE): a part that cannot be built for want of a
# dependency. Under CI=true, where every part must be built and tested, the
# configuration stops with MESSAGE; elsewhere MESSAGE is a status line and
# the caller leaves the part out.
function(olmix_missing_part message)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${message}; run scripts/install-deps.sh")
  endif()
  message(STATUS "${message}")
endfunction()
