// SPDX-License-Identifier: MIT
// One client's connection to the frame server: the requests it sent, cut
// into frames and answered in order, the replies that wait to go out, and
// the time-outs that end it. Buffers of fixed size, no allocation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frame_coding.h"
#include "frame_server.h"
#include "olmixnet/socket.h"
#include "request_stream.h"
#include "tls_server.h"

namespace olmixsim::server {

using Clock = std::chrono::steady_clock;

// One line about client `client` to stderr, whole among other threads' lines.
void note(unsigned long client, const char* what);
// The program named in front of those lines.
void set_program(const char* name);

inline constexpr size_t kLargestReplyFrame = framing::kHeader + kLargestReply - 2;
// Room for the replies to as many requests as a link lets wait at once.
inline constexpr size_t kOutRoom = 64 * kLargestReplyFrame;

struct Connection final : Session {
    olmixnet::Socket fd;
    size_t listener;  // its number, for the backend
    unsigned long client;
    const ServeOptions* options;
    const Backend* backend;
    Clock::time_point heard;         // last byte received
    Clock::time_point partSince;     // first byte of the frame not yet whole
    Clock::time_point sendingSince;  // last progress of a reply waiting to go out
    Clock::time_point heldUntil;     // end of --delay-ms for the last reply
    bool incomplete = false;         // the requests received end inside a frame
    bool held = false;
    bool waitsInReceive = false;     // its socket's receives wait
    std::unique_ptr<TlsStream> tls;  // null: plain TCP
    bool handshaking = false;        // TLS handshake under way since `heard`
    bool tlsWantsWrite = false;      // the TLS waits for room, not for data
    size_t outSent = 0, outReleased = 0, outUsed = 0;
    unsigned long answered = 0;
    // ---- with a backend that answers later
    std::string peerName;
    olmixnet::Wakeup* wake = nullptr;  // of the loop that serves it
    size_t later = 0;                  // requests taken whose outcome has not gone to out[]
    bool receiveFrames = false;        // the client sends them: it takes failure frames too
    RequestStream requests;
    uint8_t out[kOutRoom];

    void complete(uint32_t sequence, uint16_t status, const uint8_t* reply, size_t n) override;
    const std::string& peer() const override { return peerName; }
    bool has_mail() const { return mail_.load(std::memory_order_acquire); }

    // ---- reading: false when the connection is to be closed
    bool wants_to_read() const { return handshaking || (requests.room_left() > 0 && !held); }
    bool wants_to_send() const { return tlsWantsWrite || (!handshaking && outSent < outReleased); }
    // Received bytes that a poll of the socket does not show: TLS's own.
    bool has_buffered() const {
        return tls && !handshaking && requests.room_left() > 0 && !held && tls->buffered() > 0;
    }
    // A step of the TLS handshake; false when it failed.
    bool shake_hands();
    // One receive into requests.room(), of the socket or of its TLS.
    long receive();
    // Takes the result of a receive into requests.room().
    bool took(long got, Clock::time_point now);
    // Answers what whole frames came and sends what replies it can, until a
    // round moves nothing.
    bool progress(Clock::time_point now);

    // ---- time-outs
    // Nothing half received, held, due from the backend or waiting to go
    // out: only silence.
    bool silent() const { return !handshaking && !incomplete && !held && outUsed == 0 && later == 0; }
    // Why the connection is to be closed now, or null.
    const char* expired(Clock::time_point now) const;
    Clock::time_point next_deadline() const;
    bool release_due(Clock::time_point now) const { return held && now >= heldUntil; }

private:
    struct Outcome {
        uint32_t sequence;
        uint16_t status;
        uint16_t n;
        uint8_t reply[kLargestReply - 2];
    };
    bool take_frames(Clock::time_point now);
    // Frames the outcomes that came, while out[] has room; false when one is
    // a failure that the client cannot take.
    bool collect(Clock::time_point now);
    bool room_for_a_reply() const { return kOutRoom - (outUsed - outSent) >= kLargestReplyFrame; }
    // Makes room at the end of out[] for one more reply frame.
    uint8_t* reply_room();
    void queued(uint8_t* frame, size_t size, Clock::time_point now);
    void answer(uint32_t sequence, const uint8_t* request, size_t n, Clock::time_point now);
    bool send_replies(Clock::time_point now);
    void trace(const char* what, const uint8_t* frame, size_t n) const;

    std::mutex mailMutex_;
    std::atomic<bool> mail_{false};
    size_t mailCount_ = 0;
    Outcome mailbox_[kMostLater];
};

}  // namespace olmixsim::server
