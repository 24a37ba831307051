// SPDX-License-Identifier: MIT
// One call of any operation, read from a fuzzer's input: its arguments, what
// the link library answers and the reply bytes. The caller's memory is
// allocated to exactly the size that the public header documents for the
// call, and texts end with their buffer, so the address sanitizer reports any
// access beyond them. Besides memory safety, each call is held to the rules
// of the exchange: the link it names, what it returns for each link result,
// the capacity and reply code it polls with, and when the caller's records
// must stay untouched. The classic and the session targets share it.
//
// One call's input, read from the front: u8 operation (a row of
// every_operation.h), u32 mode, u32 objectCode, index, count, value1,
// value2, value3, 6 bytes per list entry the count asks for, u8 text length
// and the text's bytes, u16 send status, u8 polls answered "not yet" (0 to
// 3), u16 receive status, u16 reply size and the reply bytes from offset 2
// on (no more than the capacity allows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "every_operation.h"

namespace operation_calls {

// Reads fields from the front of the input; zeros once it runs out.
class Input {
public:
    Input(const uint8_t* data, size_t size) : at_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    uint8_t u8() { return left_ ? (--left_, *at_++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    void bytes(uint8_t* out, size_t n) {
        for (size_t k = 0; k < n; ++k) out[k] = u8();
    }

private:
    const uint8_t* at_;
    size_t left_;
};

// Calls `row`'s operation in one of its forms.
using Form =
    std::function<StatusWord(const every_operation::Row& row, const every_operation::Arguments& a, void* records)>;

// Reads one call from `in` and makes it through `form`, whose calls into the
// link library must name `link`. Aborts, naming the rule, on any breach.
void run_one(Input& in, LinkHandle link, const Form& form);

}  // namespace operation_calls
