// SPDX-License-Identifier: MIT
// A server program of the project (olmix-sim, olmix-bridge) started for a
// benchmark: its stderr silenced, its first "listening on" line read for
// the port; it dies with the benchmark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Runs `argv` (the program first) and returns its pid, with the port it
// listens on in `port`; exits the benchmark when it does not start.
pid_t start_server(const std::vector<std::string>& argv, int& port);
