// SPDX-License-Identifier: MIT
#include "link.h"

#include <algorithm>
#include <cstring>

#include "frame.h"
#include "log.h"
#include "olmix/olmixlink.h"
#include "settings.h"

namespace olmixlink {

namespace {

// Keeps up to 64 outstanding requests per link in fixed slots and pairs each with its reply. send
// fills a free slot and hands the request to the subclass's transmit; receive picks the calling
// thread's oldest request, lets await bring in the answer or failure, frees the slot and reports
// the result through deliver. These two and poll hold the link's mutex throughout, also while the
// subclass's transmit, await or settle runs, so the other helpers take no lock and must be called
// with it held.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

uint64_t sender_id() {
    static std::atomic<uint64_t> next{1};
    // Runs once per thread, at its first call. Relaxed order is enough, as only the uniqueness of
    // the number matters.
    thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

Link::Link(uint32_t handle, uint32_t timeoutMs) : handle_(handle), timeoutMs_(timeoutMs) {
    // The free list is a stack filled in reverse: free_[63] is 0, so the first send takes slot 0.
    for (size_t i = 0; i < kMaxPending; ++i) free_[i] = static_cast<uint8_t>(kMaxPending - 1 - i);
    freeCount_ = kMaxPending;
}

std::chrono::milliseconds Link::timeout() const {
    // Read afresh on each call, but send fixes a request's deadline, so a later change leaves that
    // deadline alone.
    const uint32_t own = timeoutMs_.load(std::memory_order_relaxed);
    return std::chrono::milliseconds(own != 0 ? own : settings::default_timeout_ms());
}

uint16_t Link::send(const uint8_t* request) {
    std::lock_guard lock(mutex_);
    // Expired requests are dropped only when all slots are taken; until then a late receive can
    // still find them.
    if (count_ == kMaxPending) drop_expired();
    if (count_ == kMaxPending) return OLMIX_LINK_TOO_MANY_PENDING;
    // Only looked at here, and taken off the free list once transmit succeeds.
    const uint8_t slot = free_[freeCount_ - 1];
    Pending& p = slots_[slot];
    // No request may carry the greeting's number, even after the counter wraps.
    if (nextSequence_ == frame::kGreetingSequence) ++nextSequence_;
    p.sequence = nextSequence_++;
    p.sender = sender_id();
    p.deadline = Clock::now() + timeout();
    p.state = Pending::State::Waiting;
    p.polled = false;
    p.failure = 0;
    p.receiveFollows = false;
    p.receiveSent = false;
    p.reply.clear();
    // A placement left from the slot's last use would make deliver skip a reply kept in `reply`.
    p.placement.reset();
    p.replySize = 0;
    // Low byte first: bytes 0x2C 0x01 at offset 2 give 300.
    const uint16_t n = get16(request + 2);
    if (settings::trace()) {
        const auto f = frame::make_frame(frame::kRequest, p.sequence, request, n);
        trace_frame("sends", f.data(), f.size());
    }
    const uint16_t status = transmit(request, n, p);
    // On failure, or if transmit throws, the slot stays free and the request never enters the
    // order; its sequence number is spent.
    if (status == 0) {
        --freeCount_;
        order_[count_++] = slot;
    }
    return status;
}

uint16_t Link::receive(uint8_t* reply, uint32_t expectedReplyCode) {
    std::lock_guard lock(mutex_);
    const uint64_t me = sender_id();
    size_t at = 0;
    while (at < count_ && slots_[order_[at]].sender != me) ++at;
    if (at == count_) return OLMIX_LINK_NOTHING_PENDING;
    Pending& p = slots_[order_[at]];
    uint16_t status = 0;
    {
        // A reply that comes during the await goes straight to `reply`; none
        // goes there after it, even when the await throws.
        struct Waiting {
            Pending& p;
            ~Waiting() { p.waiting = nullptr; }
        } waiting{p};
        p.waiting = reply;
        p.expectedReplyCode = expectedReplyCode;
        status = await(p);
    }
    // The request keeps its place, so a later receive by this thread finds it again.
    if (status == OLMIX_LINK_PENDING) return status;
    remove(at);  // `p` stays as it is until the next send takes its slot
    if (status != 0) {
        if (settings::trace()) {
            trace_line("request " + std::to_string(p.sequence) + " fails: " + OlmixLinkStatusName(status));
        }
        return status;
    }
    return deliver(p, reply);
}

uint16_t Link::poll() {
    std::lock_guard lock(mutex_);
    const uint64_t me = sender_id();
    for (size_t at = 0; at < count_; ++at) {
        Pending& p = slots_[order_[at]];
        if (p.sender != me) continue;
        // Past the deadline there is nothing more to wait for, so the caller is told to receive
        // without asking settle.
        if (p.state == Pending::State::Waiting && Clock::now() >= p.deadline) return 0;
        return settle(p);
    }
    return OLMIX_LINK_NOTHING_PENDING;
}

bool Link::awaiting_replies() const {
    for (size_t i = 0; i < count_; ++i) {
        if (slots_[order_[i]].state == Pending::State::Waiting) return true;
    }
    return false;
}

Link::Pending* Link::find(uint32_t sequence) {
    for (size_t i = 0; i < count_; ++i) {
        Pending& p = slots_[order_[i]];
        // An answered or failed request no longer matches, so a second reply with its number finds
        // nothing.
        if (p.sequence == sequence && p.state == Pending::State::Waiting) return &p;
    }
    return nullptr;
}

void Link::answer(Pending& p, const uint8_t* payload, size_t n) {
    if (p.waiting) {
        p.placement = frame::place_reply(payload, n, p.waiting);
    } else {
        p.reply.assign(payload, payload + n);
    }
    p.replySize = n;
    p.state = Pending::State::Answered;
}

void Link::fail(Pending& p, uint16_t status) {
    p.state = Pending::State::Failed;
    p.failure = status;
}

void Link::fail_waiting(uint16_t status) {
    for (size_t i = 0; i < count_; ++i) {
        Pending& p = slots_[order_[i]];
        // Replies already in hand are left for their receive.
        if (p.state == Pending::State::Waiting) fail(p, status);
    }
}

void Link::remove(size_t position) {
    free_[freeCount_++] = order_[position];
    // Closes the gap and keeps the oldest-first order: removing position 1 from slots 5, 2, 7
    // leaves 5, 7 and frees 2.
    std::memmove(&order_[position], &order_[position + 1], count_ - position - 1);
    --count_;
}

void Link::drop_expired() {
    const auto now = Clock::now();
    // Backwards, because remove shifts only the later entries, which have been checked by then.
    for (size_t i = count_; i-- > 0;) {
        if (slots_[order_[i]].deadline <= now) remove(i);
    }
}

uint16_t Link::deliver(const Pending& p, uint8_t* reply) const {
    const size_t n = p.replySize;
    uint16_t status = 0;
    // With a placement the reply was already handled in the caller's buffer and `p.reply` is
    // empty; otherwise the kept bytes are placed now.
    switch (p.placement ? *p.placement : frame::place_reply(p.reply.data(), n, reply)) {
    case frame::Place::Placed: break;
    case frame::Place::Malformed: status = OLMIX_LINK_MALFORMED_FRAME; break;
    case frame::Place::TooLarge: status = OLMIX_LINK_REPLY_TOO_LARGE; break;
    }
    if (status != 0 && settings::trace()) {
        trace_line("reply " + std::to_string(p.sequence) + " refused: " + OlmixLinkStatusName(status) + " (" +
                   std::to_string(2 + n) + " bytes, capacity " + std::to_string(get16(reply)) + ")");
    }
    return status;
}

void Link::trace_line(const std::string& what) const {
    log::line("olmixlink: link " + std::to_string(handle_) + " " + what);
}

void Link::trace_frame(const char* what, const uint8_t* f, size_t n) const {
    const std::string prefix = "olmixlink: link " + std::to_string(handle_) + " " + what + " ";
    log::lines(frame::describe_frame(f, n, prefix));
}

}  // namespace olmixlink
