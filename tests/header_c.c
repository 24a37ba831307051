// SPDX-License-Identifier: MIT
/* The public header compiles as C (the layout asserts included). */
#include "olmix/olmix.h"

int olmix_header_compiles_as_c(void) { return (int)sizeof(DuplAxesRecord); }
