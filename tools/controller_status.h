// SPDX-License-Identifier: MIT
// `olmix status`: the controller's state at a glance.
#pragma once

#include <ostream>

#include "tools/runner.h"
#include "tools/status_word.h"

namespace olmix::tool {

// Runs the reads of the view one after another and prints them; stops at
// the first link failure. True when every read returned 0.
bool show_controller_status(std::ostream& out, const Caller& call, bool json, LinkStatusNamer linkName);

void print_status_help(std::ostream& out);

}  // namespace olmix::tool
