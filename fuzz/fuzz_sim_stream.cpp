// SPDX-License-Identifier: MIT
// Feeds a stream to olmix-sim's cutting of requests and receive frames on a
// connection (RequestStream) in pieces of arbitrary sizes, as its receives return it,
// with a server that now and then has no room for an answer, and holds it to
// a reading of the frame layout written out here: each request handed over
// in order once its last byte came, never sooner, with its own sequence and
// bytes; a request longer than kLargestRequest handed over as a head at its
// first kOverlongKept payload bytes and answered from them once its payload
// was read past; a request kept for later handed over again; a frame that is
// no request refused once its header is whole; and always room for the next
// receive while the stream waits for more (no connection stalls).
//
// Input (pieced_stream.h): each piece byte's low 7 bits a piece of 1 to 127
// bytes, 0 as much as there is room for, its bit 7 no room for the first
// answer of that round; the stream is what the client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pieced_stream.h"
#include "request_stream.h"

namespace {

using olmixsim::server::kLargestRequest;
using olmixsim::server::kOverlongKept;
using olmixsim::server::RequestStream;
using Stop = RequestStream::Stop;
using Verdict = RequestStream::Verdict;
constexpr size_t kHeader = 10;

[[noreturn]] void fail(const char* what, size_t got, size_t wanted) {
    std::fprintf(stderr, "olmix-sim request stream: %s (got %zu, wanted %zu)\n", what, got, wanted);
    std::abort();
}

struct Expected {
    enum class Kind { Whole, OverlongHead, OverlongAnswer, Receive } kind;
    size_t frame;  // where its frame starts in the stream
    uint32_t sequence;
    size_t payloadLength;
    size_t due;  // stream bytes that must have come before it is handed over
    bool receiveFollows;
};

struct Reading {
    std::vector<Expected> requests;
    size_t malformedAt = SIZE_MAX;  // stream bytes that make a bad header whole
};

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

Reading read_stream(const uint8_t* s, size_t n) {
    Reading r;
    for (size_t at = 0; n - at >= kHeader;) {
        const uint8_t* f = s + at;
        // A request (flags 0, or 1: its receive frame follows), or a
        // receive frame (kind 3) no longer than the largest request.
        const bool request = f[2] == 1 && (f[3] == 0 || f[3] == 1);
        const bool receive = f[2] == 3 && f[3] == 0;
        const size_t length = get16(f + 8);
        if (f[0] != 'O' || f[1] != 'X' || !(request || receive) || (receive && length > kLargestRequest)) {
            r.malformedAt = at + kHeader;
            break;
        }
        const uint32_t sequence = get16(f + 4) | (static_cast<uint32_t>(get16(f + 6)) << 16);
        const size_t end = at + kHeader + length;
        const bool follows = f[3] == 1;
        if (receive) {
            r.requests.push_back({Expected::Kind::Receive, at, sequence, length, end, false});
        } else if (length > kLargestRequest) {
            r.requests.push_back(
                {Expected::Kind::OverlongHead, at, sequence, length, at + kHeader + kOverlongKept, follows});
            r.requests.push_back({Expected::Kind::OverlongAnswer, at, sequence, length, end, false});
        } else {
            r.requests.push_back({Expected::Kind::Whole, at, sequence, length, end, follows});
        }
        at = end;
        if (at > n) break;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PiecedStream input(data, size);
    const uint8_t* stream = input.stream;
    const size_t n = input.length;
    const Reading reading = read_stream(stream, n);

    RequestStream requests;
    size_t fed = 0, handed = 0;
    while (fed < n) {
        const uint8_t piece = input.next_piece();
        if (requests.room_left() == 0) fail("no room to receive while the stream waits for more", fed, 0);
        const size_t wanted = (piece & 0x7F) == 0 ? requests.room_left() : piece & 0x7F;
        const size_t length = std::min({wanted, requests.room_left(), n - fed});
        std::memcpy(requests.room(), stream + fed, length);
        requests.received(length);
        fed += length;

        bool noRoom = (piece & 0x80) != 0;
        const auto server = [&](const RequestStream::Request& r) {
            if (handed >= reading.requests.size())
                fail("a request handed over that the stream does not hold", handed, 0);
            const Expected& e = reading.requests[handed];
            if (fed < e.due) fail("a request handed over before its bytes came", fed, e.due);
            if (r.sequence != e.sequence) fail("a request with another sequence", r.sequence, e.sequence);
            const uint8_t* frame = stream + e.frame;
            if (e.kind == Expected::Kind::OverlongAnswer) {
                if (r.frame) fail("an over-long request's answer shows its frame again", handed, 0);
            } else {
                const size_t seen = std::min(fed - e.frame, kHeader + e.payloadLength);
                if (!r.frame || r.frameBytes != seen || std::memcmp(r.frame, frame, seen) != 0) {
                    fail("a request's frame not as received", r.frameBytes, seen);
                }
            }
            if (r.receive != (e.kind == Expected::Kind::Receive))
                fail("a receive frame taken for a request", handed, 0);
            if (r.frame && r.receiveFollows != e.receiveFollows)
                fail("a request's receive-follows flag lost", handed, 0);
            switch (e.kind) {
            case Expected::Kind::Receive:
            case Expected::Kind::Whole:
                if (!r.message || r.size != e.payloadLength || std::memcmp(r.message, frame + kHeader, r.size) != 0) {
                    fail("a request message other than its payload", r.size, e.payloadLength);
                }
                break;
            case Expected::Kind::OverlongHead:
                if (r.message) fail("an over-long request to be answered before it was read past", handed, 0);
                break;
            case Expected::Kind::OverlongAnswer:
                if (!r.message || r.size != kOverlongKept ||
                    std::memcmp(r.message, frame + kHeader, kOverlongKept) != 0) {
                    fail("an over-long request answered from other bytes than its first", r.size, kOverlongKept);
                }
                break;
            }
            // The head of an over-long request and a receive frame ask for
            // no room.
            if (noRoom && r.message && !r.receive) {
                noRoom = false;
                return Verdict::Later;
            }
            ++handed;
            return Verdict::Taken;
        };
        Stop stop = requests.cut(server);
        if (stop == Stop::Later) stop = requests.cut(server);  // the server made room
        if (stop == Stop::Later || stop == Stop::Close)
            fail("stopped with room for every answer", static_cast<size_t>(stop), 0);
        if (stop == Stop::Malformed) {
            if (fed < reading.malformedAt) fail("refused before a bad header was whole", fed, reading.malformedAt);
            if (handed != reading.requests.size())
                fail("requests before a bad header left out", handed, reading.requests.size());
            return 0;
        }
        if (fed >= reading.malformedAt) fail("a bad header taken", fed, reading.malformedAt);
        size_t due = 0;
        while (due < reading.requests.size() && reading.requests[due].due <= fed) ++due;
        if (handed != due) fail("requests due but not handed over", handed, due);
        const bool waits = stop == Stop::Partial;
        if (waits != (requests.held() > 0 ||
                      (handed > 0 && reading.requests[handed - 1].kind == Expected::Kind::OverlongHead))) {
            fail("a verdict of waiting that the bytes held do not tell", requests.held(), static_cast<size_t>(stop));
        }
    }
    return 0;
}
