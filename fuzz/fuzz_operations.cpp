// SPDX-License-Identifier: MIT
// Drives every operation's classic export with arbitrary arguments, modes,
// link results and reply bytes (operation_calls.h), up to four calls one
// after another, so that split exchanges and what earlier calls left in the
// process's buffers are reached.
#include <cstddef>
#include <cstdint>

#include "operation_calls.h"

namespace {
constexpr LinkHandle kLink = 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    operation_calls::Input in(data, size);
    for (int call = 0; call < 4 && !in.empty(); ++call) {
        operation_calls::run_one(
            in, kLink, [](const every_operation::Row& row, const every_operation::Arguments& a, void* records) {
                return row.call(kLink, a, records);
            });
    }
    return 0;
}
