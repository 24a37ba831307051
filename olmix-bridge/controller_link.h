// SPDX-License-Identifier: MIT
// One served controller's link: every client's request for it goes to the
// link library one exchange at a time, in the order the requests came, from
// one worker thread.
//
// - The queue is bounded (kQueueDepth, with the exchange under way): a
//   request that finds it full is refused at once with OLMIX_LINK_BUSY.
// - Unless writes are allowed, a request of the writing request code is
//   refused with OLMIX_LINK_WRITE_REFUSED and never reaches the library.
// - The worker sends, then polls the library's receive with the caller's
//   capacity and expected reply code, as the library expects ("not yet" is
//   polled again), until the controller's time-out from the send. A reply
//   longer than kLargestReply fails with OLMIX_LINK_REPLY_TOO_LARGE.
// - After a time-out, once the client has its status, the library is
//   drained for as long again: a reply that comes then is dropped and
//   counted, so that it never reaches the next request.
// - An exchange whose client has gone is run to its end all the same, and
//   its outcome dropped; its queued requests are not sent.
// Nothing is allocated per request: exchanges live in a fixed pool.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "audit.h"
#include "frame_server.h"
#include "link_library.h"

namespace olmixbridge {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kQueueDepth = 128;
inline constexpr size_t kLargestRequest = 1024;
// Receive arguments for a request whose client sends none (framing of the
// version before): room for any reply, and the code of a reply to it.
inline constexpr uint16_t kLargestCapacity = 0xFFFF;

// What became of a request: the link status, and with 0 the reply from
// offset 2 on (its `length` field first).
struct Outcome {
    uint16_t status;
    const uint8_t* reply;
    size_t n;
};

// A client's connection: its outcomes go to its complete(), from the
// worker thread, never after forget(); its peer() is named in the audit.
using ExchangeClient = olmixsim::server::Session;
// The largest reply passed on, its capacity field included: the frame
// server's room, the largest that libolmix's callers take.
inline constexpr size_t kLargestReply = olmixsim::server::kLargestReply;

struct ControllerPolicy {
    std::string name;
    bool writes = false;
    std::chrono::milliseconds timeout{3000};
};

class ControllerLink {
public:
    ControllerLink(ControllerPolicy policy, const LinkLibrary& library, uint32_t handle, Audit& audit);
    ~ControllerLink();
    ControllerLink(const ControllerLink&) = delete;
    ControllerLink& operator=(const ControllerLink&) = delete;

    const ControllerPolicy& policy() const { return policy_; }

    // Queues a request of `client`: 0, and its outcome comes to the client
    // later; or the status that refused it at once. With `argumentsFollow`
    // the library's receive waits for arguments().
    uint16_t submit(ExchangeClient& client, uint32_t sequence, const uint8_t* request, size_t n, bool argumentsFollow);
    // The receive arguments of a request that the client submitted.
    void arguments(ExchangeClient& client, uint32_t sequence, uint16_t capacity, uint32_t expectedReplyCode);
    // After it returns, no outcome goes to `client` any more.
    void forget(ExchangeClient& client);
    // Lets the exchange under way end, refuses the queued ones with
    // OLMIX_LINK_CLOSED, and ends the worker.
    void stop();

    // Late replies drained and dropped since the start.
    uint64_t late_replies() const;

private:
    struct Exchange {
        ExchangeClient* client = nullptr;
        std::array<char, 64> clientName{};  // for the audit
        uint32_t sequence = 0;
        std::array<uint8_t, kLargestRequest> request{};
        size_t n = 0;
        bool argumentsKnown = false;
        uint16_t capacity = 0;
        uint32_t expectedReplyCode = 0;
    };

    void run();
    Outcome exchange(Exchange& e, std::unique_lock<std::mutex>& lock);
    // Polls the receive until it answers or `until`; OLMIX_LINK_PENDING if it
    // did not.
    uint16_t poll(uint16_t capacity, uint32_t expectedReplyCode, Clock::time_point until);
    void drain(uint16_t capacity, uint32_t expectedReplyCode);
    void deliver(Exchange& e, const Outcome& outcome);

    const ControllerPolicy policy_;
    const LinkLibrary library_;
    const uint32_t handle_;
    Audit& audit_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Exchange, kQueueDepth + 1> exchanges_;
    std::array<Exchange*, kQueueDepth + 1> free_{};
    size_t freeCount_ = 0;
    std::array<Exchange*, kQueueDepth> queue_{};  // a ring, oldest at queueStart_
    size_t queueStart_ = 0, queueCount_ = 0;
    Exchange* current_ = nullptr;
    bool stopping_ = false;
    uint64_t lateReplies_ = 0;

    // Held while an outcome is handed over, so that forget() can wait.
    std::mutex delivering_;
    // A time-out's drain, due once its outcome is delivered (worker only).
    bool drainDue_ = false;
    uint16_t drainCapacity_ = 0;
    uint32_t drainExpected_ = 0;
    // The library's reply buffer: any capacity that a caller can announce.
    std::array<uint8_t, 2 + kLargestCapacity> reply_{};
    std::thread worker_;
};

}  // namespace olmixbridge
