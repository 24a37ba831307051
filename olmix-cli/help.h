// SPDX-License-Identifier: MIT
// The command's help texts, made from the operation table.
#pragma once

#include <ostream>

#include "olmix-cli/operation_table.h"

namespace olmix::tool {

void print_help(std::ostream& out);
// `olmix watch --help`.
void print_watch_help(std::ostream& out);

void print_operation_help(std::ostream& out, const OperationSpec& op);

}  // namespace olmix::tool
