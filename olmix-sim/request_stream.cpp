// SPDX-License-Identifier: MIT
#include "request_stream.h"

#include <algorithm>
#include <cstring>

namespace olmixsim::server {

// Cuts frames out of the receive buffer with two positions, at_ for what is consumed and used_ for
// what is received. next() finds a request without moving past it and take() moves on, so one kept
// for later is found again by the next cut. An over-long request comes up twice: first its head,
// then, with its payload skipped, the answer from its kept first bytes.
bool RequestStream::next(Request& out, Stop& stop) {
    if (skip_ > 0) {
        const size_t skipped = std::min(used_ - at_, skip_);
        at_ += skipped;
        skip_ -= skipped;
        if (skip_ > 0) {
            stop = Stop::Partial;
            return false;
        }
    }
    if (overlongDue_) {
        out = {overlongSequence_, overlong_, kOverlongKept, nullptr, 0, false, false};
        return true;
    }
    const uint8_t* p = in_ + at_;
    const size_t left = used_ - at_;
    const framing::Head h = framing::read_request_head(p, left, head_);
    if (h == framing::Head::Malformed) {
        stop = Stop::Malformed;
        return false;
    }
    if (h == framing::Head::Incomplete) {
        stop = left > 0 ? Stop::Partial : Stop::Nothing;
        return false;
    }
    const size_t whole = framing::kHeader + head_.payloadLength;
    receive_ = h == framing::Head::Receive;
    if (receive_ && head_.payloadLength > kLargestRequest) {
        stop = Stop::Malformed;
        return false;
    }
    overlongHead_ = !receive_ && head_.payloadLength > kLargestRequest;
    if (left < (overlongHead_ ? framing::kHeader + kOverlongKept : whole)) {
        stop = Stop::Partial;
        return false;
    }
    const size_t seen = std::min(left, whole);
    if (overlongHead_) {
        out = {head_.sequence, nullptr, 0, p, seen, false, head_.receiveFollows};
    } else {
        out = {head_.sequence, p + framing::kHeader, head_.payloadLength, p, seen, receive_, head_.receiveFollows};
    }
    return true;
}

void RequestStream::take() {
    // Tested first because overlongHead_ is still true from the head when the answer is taken.
    if (overlongDue_) {
        overlongDue_ = false;
        return;
    }
    if (overlongHead_) {
        overlongSequence_ = head_.sequence;
        std::memcpy(overlong_, in_ + at_ + framing::kHeader, kOverlongKept);
        // The whole payload, kept bytes included, as at_ moves past the header only. With 3000 to
        // skip and 1000 of them in the buffer, next() leaves 2000 and reports Partial.
        skip_ = head_.payloadLength;
        overlongDue_ = true;
        at_ += framing::kHeader;
        return;
    }
    at_ += framing::kHeader + head_.payloadLength;
}

void RequestStream::keep_unfinished() {
    if (at_ == 0) return;
    std::memmove(in_, in_ + at_, used_ - at_);
    used_ -= at_;
    at_ = 0;
}

}  // namespace olmixsim::server
