// SPDX-License-Identifier: MIT
// The requests on one connection of olmix-sim, cut from its stream as it
// arrives: in pieces of any size, several frames in one piece (a client
// that pipelines), or one frame over many. Receive frames, which carry the
// arguments of a receive, are cut the same way, but are never longer than
// the largest request. The stream is received into a
// buffer of fixed size, room for the largest request frame that is
// answered; a longer one is read past and answered from its first bytes (the
// controller finds it malformed). No socket here: the server receives into
// room() and hands what it got to received().
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame_coding.h"

namespace olmixsim::server {

inline constexpr size_t kLargestRequest = 1024;
// Enough of an over-long request to answer it: up to its request code.
inline constexpr size_t kOverlongKept = 5;

class RequestStream {
public:
    // A request, the head of an over-long one, or a receive frame.
    struct Request {
        uint32_t sequence;
        // The request message to answer, or the receive frame's payload;
        // nullptr for the head of an over-long request, which is answered
        // once it has been read past.
        const uint8_t* message;
        size_t size;
        // The frame as far as received, at its first sight only (so that a
        // trace shows it once); nullptr for the answer to an over-long one.
        const uint8_t* frame;
        size_t frameBytes;
        bool receive;         // a receive frame: the arguments of a receive
        bool receiveFollows;  // of a request: its receive frame follows
    };

    // What a server does with the request it is handed.
    enum class Verdict {
        Taken,  // answered, or for an over-long head, to be read past
        Later,  // no room for the answer yet: hand it again next time
        Close,  // the connection is to be closed
    };
    // Where cut() stopped.
    enum class Stop {
        Nothing,    // every byte received was a whole request
        Partial,    // the stream ends inside a frame, or inside an over-long payload
        Later,      // the server kept a request for later
        Close,      // the server closes the connection
        Malformed,  // a frame that is neither a request nor a receive frame of its size
    };

    // Where the next receive writes, and how many bytes it may.
    uint8_t* room() { return in_ + used_; }
    size_t room_left() const { return sizeof in_ - used_; }
    void received(size_t n) { used_ += n; }
    // Bytes received and not yet cut.
    size_t held() const { return used_; }

    // Hands each request that the bytes received complete, in order, to
    // `onRequest(const Request&)`, which returns its Verdict, and keeps the
    // start of an unfinished frame at the front of the buffer.
    template <class OnRequest>
    Stop cut(OnRequest&& onRequest) {
        Stop stop = Stop::Nothing;
        for (;;) {
            Request r{};
            if (!next(r, stop)) break;
            const Verdict v = onRequest(static_cast<const Request&>(r));
            if (v != Verdict::Taken) {
                stop = v == Verdict::Later ? Stop::Later : Stop::Close;
                break;
            }
            take();
        }
        keep_unfinished();
        return stop;
    }

private:
    // Reads past what an over-long payload still holds, then looks at the
    // next request: true with it in `out`, false with where the stream
    // stops in `stop`.
    bool next(Request& out, Stop& stop);
    // Moves past the request that next() gave.
    void take();
    void keep_unfinished();

    uint8_t in_[framing::kHeader + kLargestRequest];
    size_t used_ = 0;
    size_t at_ = 0;
    // An over-long request: payload bytes still to read past, and its
    // answer, due once they are.
    size_t skip_ = 0;
    bool overlongDue_ = false;
    bool overlongHead_ = false;  // next() gave an over-long head
    bool receive_ = false;       // next() gave a receive frame
    framing::RequestHead head_{};
    uint32_t overlongSequence_ = 0;
    uint8_t overlong_[kOverlongKept] = {};
};

}  // namespace olmixsim::server
