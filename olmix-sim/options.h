// SPDX-License-Identifier: MIT
// olmix-sim's command line, read into the server's options. Socket-free, so
// that a fuzz target reads it as the program does.
#pragma once

#include "server.h"

namespace olmixsim::server {

enum class Parsed { Serve, Help, Version, Wrong };

// Reads argv[1..argc): every option in range, or Wrong. Help and Version
// as soon as they come.
Parsed parse_options(int argc, const char* const* argv, Options& o, bool& exitOnStdinClose);

}  // namespace olmixsim::server
