// SPDX-License-Identifier: MIT
// The input of a target that feeds a stream in pieces, as receives return
// it: u8 count of piece bytes, that many bytes, each telling the size of a
// piece (and whatever else its target reads from it), used in turn; then the
// stream's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

struct PiecedStream {
    PiecedStream(const uint8_t* data, size_t size) {
        if (size == 0) return;
        count_ = std::min<size_t>(data[0], size - 1);
        pieces_ = data + 1;
        stream = data + 1 + count_;
        length = size - 1 - count_;
    }
    // The next piece byte, 0 when there are none.
    uint8_t next_piece() { return count_ == 0 ? 0 : pieces_[turn_++ % count_]; }

    const uint8_t* stream = nullptr;
    size_t length = 0;

private:
    const uint8_t* pieces_ = nullptr;
    size_t count_ = 0;
    size_t turn_ = 0;
};
