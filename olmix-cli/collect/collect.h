// SPDX-License-Identifier: MIT
// `olmix collect`: polls a row of machines and publishes what changed.
#pragma once

namespace olmix::collect {

// argv[0] is "collect". Returns the exit status: 0 after SIGINT or
// SIGTERM, 2 for a bad command line or configuration.
int collect_main(int argc, char** argv);

}  // namespace olmix::collect
