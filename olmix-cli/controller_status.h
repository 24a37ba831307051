// SPDX-License-Identifier: MIT
// `olmix status`: the controller's state at a glance.
#pragma once

#include <ostream>

#include "olmix-cli/runner.h"
#include "olmix-cli/status_word.h"

namespace olmix::tool {

// One reading of the view: a member per read, with the fields it filled,
// `status` and `statusText`. The reads run one after another and stop at the
// first link failure; `ok` when every read returned 0.
struct StatusSample {
    Value view;
    bool ok;
};
StatusSample read_controller_status(const Caller& call, LinkStatusNamer linkName);

// Every member and field that a reading can hold, for the columns of CSV.
Value controller_status_shape();

// The view as tables: tags as letters, values signed, records of zeros left out.
void print_controller_status(std::ostream& out, const Value& view);

void print_status_help(std::ostream& out);

}  // namespace olmix::tool
