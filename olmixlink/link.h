// SPDX-License-Identifier: MIT
// One open link: its requests wait for their replies, each with the thread
// that sent it. A receive takes the oldest request that the calling thread
// sent on this link and that still waits, so threads that share a link
// never see each other's replies.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"

namespace olmixlink {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxPending = 64;

// The calling thread's number, never given to another thread of the
// process: unlike a thread id, which the system may hand to a new thread
// once the old one has ended, so that it would collect the replies that the
// old one left.
uint64_t sender_id();

class Link {
public:
    // `timeoutMs` 0: the link follows the process-wide default.
    Link(uint32_t handle, uint32_t timeoutMs);
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    uint32_t handle() const { return handle_; }
    void set_timeout_ms(uint32_t ms) { timeoutMs_.store(ms, std::memory_order_relaxed); }
    std::chrono::milliseconds timeout() const;

    uint16_t send(const uint8_t* request);
    uint16_t receive(uint8_t* reply, uint32_t expectedReplyCode);
    // Whether a receive by the calling thread would return at once: 0 when
    // its oldest request has its reply or its failure, OLMIX_LINK_PENDING
    // when not yet. Never waits.
    uint16_t poll();

protected:
    struct Pending {
        enum class State : uint8_t { Waiting, Answered, Failed };
        uint32_t sequence = 0;
        uint64_t sender = 0;  // sender_id() of the thread that sent it
        Clock::time_point deadline;
        State state = State::Waiting;
        bool polled = false;
        uint16_t failure = 0;  // of a Failed request
        // The receive arguments go to a peer that takes them (frame.h): the
        // caller's expected reply code, and whether they have been sent.
        bool receiveFollows = false;
        bool receiveSent = false;
        uint32_t expectedReplyCode = 0;
        // The caller's reply buffer while its thread waits in receive: a
        // reply that comes then is placed there at once, and `placement`
        // says how (or why it was refused); one that comes at another time
        // is kept in `reply` for the receive that collects it.
        uint8_t* waiting = nullptr;
        std::optional<frame::Place> placement;
        std::vector<uint8_t> reply;  // from offset 2 on; its room is kept for the next request
        size_t replySize = 0;        // bytes of the reply from offset 2 on, placed or kept
    };

    // Sends one request; 0 when it has been taken.
    virtual uint16_t transmit(const uint8_t* request, uint16_t n, Pending& p) = 0;
    // 0 once `p` is answered, OLMIX_LINK_PENDING to be polled again, or the
    // failure that ends the request.
    virtual uint16_t await(Pending& p) = 0;
    // As await, without waiting: 0 once `p` is answered or failed, or its
    // receive would find the connection gone; OLMIX_LINK_PENDING otherwise.
    virtual uint16_t settle(Pending& p) = 0;

    // Whether a request waits for its reply.
    bool awaiting_replies() const;
    // The waiting request of that number, or null.
    Pending* find(uint32_t sequence);
    // Answers `p` with a reply payload (the reply from offset 2 on).
    static void answer(Pending& p, const uint8_t* payload, size_t n);
    // Ends `p` with a link status that the peer sent for it.
    static void fail(Pending& p, uint16_t status);
    // Ends every request still waiting with `status`.
    void fail_waiting(uint16_t status);

    void trace_line(const std::string& what) const;
    void trace_frame(const char* what, const uint8_t* frame, size_t n) const;

    const uint32_t handle_;

private:
    uint16_t deliver(const Pending& p, uint8_t* reply) const;
    // Frees the places of requests whose time-out passed and that nobody
    // collected (their thread may be gone), for new requests.
    void drop_expired();
    void remove(size_t position);

    std::mutex mutex_;
    std::array<Pending, kMaxPending> slots_;
    std::array<uint8_t, kMaxPending> order_{};  // slots of waiting requests, oldest first
    size_t count_ = 0;
    std::array<uint8_t, kMaxPending> free_{};  // slots not in use
    size_t freeCount_ = 0;
    uint32_t nextSequence_ = 1;
    std::atomic<uint32_t> timeoutMs_;
};

}  // namespace olmixlink
