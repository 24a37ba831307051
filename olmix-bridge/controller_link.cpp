// SPDX-License-Identifier: MIT
#include "controller_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/exchange.h"
#include "olmix/olmixlink.h"

namespace olmixbridge {

namespace {

using olmix::kReplyCodeDistance;
using olmix::kWriteRequest;

using olmix::wire::get_u16;

// Between polls: at first only a yield, as the library's own callers do;
// then short sleeps, so that a controller slow to answer costs no core.
void pause_between_polls(unsigned polls) {
    // Polls 0 to 63 yield, polls 64 to 1023 sleep 50 us each, about 48 ms in all, and later ones
    // sleep 500 us.
    if (polls < 64) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(polls < 1024 ? 50 : 500));
    }
}

}  // namespace

ControllerLink::ControllerLink(ControllerPolicy policy, const LinkLibrary& library, uint32_t handle, Audit& audit)
    : policy_(std::move(policy)), library_(library), handle_(handle), audit_(audit) {
    // The pool has one exchange more than the queue has places, for the one under way. It must be
    // filled before the worker starts, as run() uses the members at once.
    for (Exchange& e : exchanges_) free_[freeCount_++] = &e;
    worker_ = std::thread(&ControllerLink::run, this);
}

// The worker must be joined first: destroying a joinable std::thread ends the process.
ControllerLink::~ControllerLink() { stop(); }

// The request is copied into a pooled exchange, so the caller's buffer is free again on return.
// Both audit calls are made without mutex_, so that a slow stderr does not hold up the worker or
// other clients.
uint16_t ControllerLink::submit(ExchangeClient& client, uint32_t sequence, const uint8_t* request, size_t n,
                                bool argumentsFollow) {
    // The library reads the request's own `length` bytes: it must be the
    // whole request, and hold a request code.
    if (n < 5 || n > kLargestRequest || get_u16(request + 2) != n) return OLMIX_LINK_MALFORMED_FRAME;
    if (request[4] == kWriteRequest && !policy_.writes) {
        audit_.refused_request(client.peer(), policy_.name, request, n, OLMIX_LINK_WRITE_REFUSED);
        return OLMIX_LINK_WRITE_REFUSED;
    }
    {
        std::lock_guard lock(mutex_);
        // Once stopping, nothing more may be queued: the worker ends when the queue is empty, and
        // a later request would get no answer.
        if (!stopping_ && freeCount_ > 0 && queueCount_ < kQueueDepth) {
            Exchange& e = *free_[--freeCount_];
            e.client = &client;
            // Cut to 63 characters and a terminating zero. The copy is needed because the client
            // may be gone when the worker audits the write.
            const size_t nameLength = std::min(client.peer().size(), e.clientName.size() - 1);
            std::memcpy(e.clientName.data(), client.peer().data(), nameLength);
            e.clientName[nameLength] = '\0';
            e.sequence = sequence;
            std::memcpy(e.request.data(), request, n);
            e.n = n;
            e.argumentsKnown = !argumentsFollow;
            e.capacity = kLargestCapacity;
            e.expectedReplyCode = static_cast<uint8_t>(request[4] + kReplyCodeDistance);
            // The new entry goes behind the newest one, around the ring's end: with start 126 and
            // 3 queued, it takes slot 129 % 128 = 1.
            queue_[(queueStart_ + queueCount_++) % kQueueDepth] = &e;
            changed_.notify_all();
            return 0;
        }
    }
    audit_.refused_request(client.peer(), policy_.name, request, n, OLMIX_LINK_BUSY);
    return OLMIX_LINK_BUSY;
}

void ControllerLink::arguments(ExchangeClient& client, uint32_t sequence, uint16_t capacity,
                               uint32_t expectedReplyCode) {
    std::lock_guard lock(mutex_);
    // Only an exchange still waiting for arguments matches, so a second set for the same request
    // changes nothing.
    const auto matches = [&](Exchange* e) {
        return e && e->client == &client && e->sequence == sequence && !e->argumentsKnown;
    };
    Exchange* e = matches(current_) ? current_ : nullptr;
    for (size_t k = 0; !e && k < queueCount_; ++k) {
        if (matches(queue_[(queueStart_ + k) % kQueueDepth])) e = queue_[(queueStart_ + k) % kQueueDepth];
    }
    if (!e) return;  // refused at once, or its time is up: it waits no more
    e->capacity = capacity;
    e->expectedReplyCode = expectedReplyCode;
    e->argumentsKnown = true;
    changed_.notify_all();
}

void ControllerLink::forget(ExchangeClient& client) {
    // deliver() holds delivering_ while it calls complete(), so this waits for that call to end.
    // For the same reason complete() must not call forget() on this link: the thread would wait
    // for itself.
    std::scoped_lock lock(delivering_, mutex_);
    // Its queued requests are not sent; the one under way runs to its end.
    size_t kept = 0;
    // Closes the gaps in place and keeps the order: A B A C without A becomes B C. `kept` never
    // passes k, so no unread slot is overwritten.
    for (size_t k = 0; k < queueCount_; ++k) {
        Exchange* e = queue_[(queueStart_ + k) % kQueueDepth];
        if (e->client == &client) {
            e->client = nullptr;
            free_[freeCount_++] = e;
        } else {
            queue_[(queueStart_ + kept++) % kQueueDepth] = e;
        }
    }
    queueCount_ = kept;
    // Not put back into the pool here; run() does that when the exchange ends.
    if (current_ && current_->client == &client) current_->client = nullptr;
}

void ControllerLink::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that the worker cannot miss the wake-up between testing its
        // condition and going to sleep.
        stopping_ = true;
        changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

uint64_t ControllerLink::late_replies() const {
    std::lock_guard lock(mutex_);
    return lateReplies_;
}

void ControllerLink::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || queueCount_ > 0; });
        // Reached with an empty queue only when stopping. Requests still queued at a stop go
        // through the loop first and each get OLMIX_LINK_CLOSED.
        if (queueCount_ == 0) return;
        Exchange& e = *queue_[queueStart_];
        queueStart_ = (queueStart_ + 1) % kQueueDepth;
        --queueCount_;
        const Outcome outcome = stopping_ ? Outcome{OLMIX_LINK_CLOSED, nullptr, 0} : exchange(e, lock);
        // deliver() locks mutex_ itself, after delivering_; keeping it here would deadlock.
        lock.unlock();
        deliver(e, outcome);
        // The client has its time-out; the next request waits until the
        // late reply, if one comes, is out of the way.
        if (drainDue_) drain(drainCapacity_, drainExpected_);
        drainDue_ = false;
        lock.lock();
        // Only now, after delivery and any drain, may the exchange be used again by submit().
        current_ = nullptr;
        free_[freeCount_++] = &e;
    }
}

// Entered and left with the lock held, but it is released around the library calls, so that
// submit(), arguments() and forget() need not wait for the controller.
Outcome ControllerLink::exchange(Exchange& e, std::unique_lock<std::mutex>& lock) {
    // The exchange is off the queue by now, so arguments() and forget() can find it only through
    // current_.
    current_ = &e;
    lock.unlock();
    const uint16_t sent = library_.send(handle_, e.request.data());
    lock.lock();
    if (sent != 0) return {sent, nullptr, 0};
    // One deadline covers the wait for arguments and the polls: with 3000 ms, arguments that come
    // after 1000 ms leave 2000 ms for the reply.
    const Clock::time_point deadline = Clock::now() + policy_.timeout;
    changed_.wait_until(lock, deadline, [&] { return e.argumentsKnown; });
    const bool known = e.argumentsKnown;
    e.argumentsKnown = true;  // late arguments are no longer taken
    const uint16_t capacity = known ? e.capacity : kLargestCapacity;
    const uint32_t expected = known ? e.expectedReplyCode : static_cast<uint8_t>(e.request[4] + kReplyCodeDistance);
    lock.unlock();
    // With no arguments in time there is no poll at all. The exchange counts as timed out, and the
    // drain fetches the reply with the default arguments.
    uint16_t status = known ? poll(capacity, expected, deadline) : static_cast<uint16_t>(OLMIX_LINK_PENDING);
    if (status == OLMIX_LINK_PENDING) {
        drainDue_ = true;
        drainCapacity_ = capacity;
        drainExpected_ = expected;
        status = OLMIX_LINK_TIMEOUT;
    }
    Outcome outcome{status, nullptr, 0};
    if (status == 0) {
        // The library placed a reply within the capacity, it says: pass on
        // no more of it than the capacity holds.
        const size_t n = 2 + size_t{get_u16(reply_.data() + 2)};
        // The length field does not count its own two bytes, and the capacity counts the two
        // before it: a length of 20 gives n = 22 and needs a capacity of 24.
        if (n < 7) {
            outcome.status = OLMIX_LINK_MALFORMED_FRAME;
        } else if (2 + n > capacity || 2 + n > kLargestReply) {
            outcome.status = OLMIX_LINK_REPLY_TOO_LARGE;
        } else {
            // Points into reply_ without a copy, so the outcome must be delivered before the next
            // receive writes there.
            outcome.reply = reply_.data() + 2;
            outcome.n = n;
        }
    }
    // A write is audited even when it timed out or its reply was unusable, since the library had
    // taken it by then.
    if (e.request[4] == kWriteRequest) {
        audit_.write(e.clientName.data(), policy_.name, e.request.data(), e.n, outcome.status);
    }
    lock.lock();
    return outcome;
}

uint16_t ControllerLink::poll(uint16_t capacity, uint32_t expectedReplyCode, Clock::time_point until) {
    for (unsigned polls = 0;; ++polls) {
        // The capacity goes in low byte first, and anew before each receive, because the same
        // buffer also takes the reply.
        reply_[0] = static_cast<uint8_t>(capacity);
        reply_[1] = static_cast<uint8_t>(capacity >> 8);
        const uint16_t status = library_.receive(handle_, reply_.data(), expectedReplyCode);
        // The time is looked at after the receive, so there is one try even when `until` has
        // already passed.
        if (status != OLMIX_LINK_PENDING || Clock::now() >= until) return status;
        pause_between_polls(polls);
    }
}

void ControllerLink::drain(uint16_t capacity, uint32_t expectedReplyCode) {
    const uint16_t status = poll(capacity, expectedReplyCode, Clock::now() + policy_.timeout);
    // Nothing came in this second time-out either, so nothing is counted. Any other status counts
    // as a late reply, an error too.
    if (status == OLMIX_LINK_PENDING) return;
    std::lock_guard lock(mutex_);
    ++lateReplies_;
    std::fprintf(stderr,
                 "olmix-bridge: controller %s: a reply after its time-out (status 0x%04x) dropped; %llu so far\n",
                 policy_.name.c_str(), status, static_cast<unsigned long long>(lateReplies_));
}

void ControllerLink::deliver(Exchange& e, const Outcome& outcome) {
    std::lock_guard lock(delivering_);
    ExchangeClient* client = nullptr;
    {
        std::lock_guard inner(mutex_);
        client = e.client;
        // Taken under mutex_, which is released before complete() so that other clients can go on
        // submitting; delivering_ stays held.
        e.client = nullptr;
    }
    if (client) client->complete(e.sequence, outcome.status, outcome.reply, outcome.n);
}

}  // namespace olmixbridge
