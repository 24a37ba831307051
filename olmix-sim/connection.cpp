// SPDX-License-Identifier: MIT
#include "connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace olmixsim::server {

namespace {

using std::chrono::milliseconds;

std::mutex noteMutex;

}  // namespace

void note(unsigned long client, const char* what) {
    std::lock_guard lock(noteMutex);
    std::fprintf(stderr, "olmix-sim: client %lu %s\n", client, what);
}

void Connection::trace(const char* what, const uint8_t* frame, size_t n) const {
    const std::string text =
        framing::describe(frame, n, "olmix-sim: client " + std::to_string(client) + " " + what + " ");
    std::lock_guard lock(noteMutex);
    std::fputs(text.c_str(), stderr);
}

bool Connection::shake_hands() {
    std::string why;
    tlsWantsWrite = false;
    switch (tls->accept(why)) {
    case TlsStream::Step::Done: handshaking = false; return true;
    case TlsStream::Step::WantRead: return true;
    case TlsStream::Step::WantWrite: tlsWantsWrite = true; return true;
    case TlsStream::Step::Failed: break;
    }
    note(client, ("refused: TLS handshake failed: " + why).c_str());
    return false;
}

long Connection::receive() {
    if (!tls) return olmixnet::receive(fd, in + inUsed, kInRoom - inUsed);
    const long got = tls->receive(in + inUsed, kInRoom - inUsed);
    tlsWantsWrite = got < 0 && tls->wants_write();
    return got;
}

bool Connection::took(long got, Clock::time_point now) {
    if (got == 0) return false;
    if (got < 0) return tls ? !tls->failed() : olmixnet::would_block();
    inUsed += static_cast<size_t>(got);
    heard = now;
    return true;
}

bool Connection::progress(Clock::time_point now) {
    // Replies sent make room for more; stop when a round moves nothing.
    for (int round = 0; round < 4; ++round) {
        const size_t before = inUsed + outUsed + outSent;
        if (!take_frames(now) || !send_replies(now)) return false;
        if (inUsed + outUsed + outSent == before) break;
    }
    return true;
}

void Connection::answer(uint32_t sequence, const uint8_t* request, size_t n, Clock::time_point now) {
    if (kOutRoom - outUsed < kLargestReplyFrame) {  // move what waits to the front
        std::memmove(out, out + outSent, outUsed - outSent);
        outUsed -= outSent;
        outReleased -= outSent;
        outSent = 0;
    }
    uint8_t* frame = out + outUsed;
    // The reply's capacity field would lie at frame[8..10): the header's
    // payload length takes its place, so the reply is never copied.
    const size_t size = backend->answer(backend->context, listener, request, n, frame + framing::kHeader - 2);
    framing::write_reply_head(frame, sequence, static_cast<uint16_t>(size - 2));
    outUsed += framing::kHeader + size - 2;
    ++answered;
    if (options->trace) trace("sends", frame, framing::kHeader + size - 2);
    if (outSent == outReleased) sendingSince = now;
    if (options->delayMs != 0) {
        held = true;
        heldUntil = now + milliseconds(options->delayMs);
    } else {
        outReleased = outUsed;
    }
}

// Answers every whole frame in in[], in order, while there is room for the
// replies; keeps the start of an unfinished one.
bool Connection::take_frames(Clock::time_point now) {
    size_t at = 0;
    bool unfinished = false;
    while (!held) {
        const uint8_t* p = in + at;
        const size_t n = inUsed - at;
        if (skip > 0) {
            const size_t skipped = std::min(n, skip);
            at += skipped;
            skip -= skipped;
            if (skip > 0) {
                unfinished = true;
                break;
            }
            if (kOutRoom - (outUsed - outSent) < kLargestReplyFrame) break;
            answer(overlongSequence, overlong, kOverlongKept, now);
            continue;
        }
        framing::RequestHead head{};
        const framing::Head h = framing::read_request_head(p, n, head);
        if (h == framing::Head::Malformed) {
            note(client, "sent a malformed frame");
            return false;
        }
        const size_t whole = framing::kHeader + head.payloadLength;
        if (h == framing::Head::Incomplete ||
            (head.payloadLength > kLargestRequest && n < framing::kHeader + kOverlongKept) ||
            (head.payloadLength <= kLargestRequest && n < whole)) {
            unfinished = n > 0;
            break;
        }
        if (options->dropAfter != 0 && answered >= options->dropAfter) {
            note(client, "dropped (--drop-after)");
            return false;
        }
        if (options->trace) trace("receives", p, std::min(n, whole));
        if (head.payloadLength > kLargestRequest) {
            overlongSequence = head.sequence;
            std::memcpy(overlong, p + framing::kHeader, kOverlongKept);
            skip = head.payloadLength;
            at += framing::kHeader;
            continue;
        }
        if (kOutRoom - (outUsed - outSent) < kLargestReplyFrame) break;
        answer(head.sequence, p + framing::kHeader, head.payloadLength, now);
        at += whole;
    }
    if (at > 0) {
        std::memmove(in, in + at, inUsed - at);
        inUsed -= at;
    }
    if (unfinished && !incomplete) partSince = heard;
    incomplete = unfinished;
    return true;
}

bool Connection::send_replies(Clock::time_point now) {
    if (release_due(now)) {
        held = false;
        outReleased = outUsed;
    }
    if (outSent < outReleased) {
        const long sent = tls ? tls->send(out + outSent, outReleased - outSent)
                              : olmixnet::send(fd, out + outSent, outReleased - outSent);
        if (sent < 0 && (tls ? tls->failed() : !olmixnet::would_block())) return false;
        if (tls) tlsWantsWrite = sent < 0 && tls->wants_write();
        if (sent > 0) {
            outSent += static_cast<size_t>(sent);
            sendingSince = now;
        }
    }
    if (outSent == outUsed) outSent = outReleased = outUsed = 0;
    return true;
}

const char* Connection::expired(Clock::time_point now) const {
    const milliseconds frame{options->frameTimeoutMs};
    if (handshaking && now - heard >= frame) return "dropped: TLS handshake not finished in time";
    if (incomplete && now - partSince >= frame) return "dropped: a frame not finished in time";
    if (outSent < outReleased && now - sendingSince >= frame) return "dropped: does not take its replies";
    if (silent() && now - heard >= milliseconds(options->idleTimeoutMs)) return "dropped: silent for too long";
    return nullptr;
}

Clock::time_point Connection::next_deadline() const {
    const milliseconds frame{options->frameTimeoutMs};
    Clock::time_point next = heard + milliseconds(options->idleTimeoutMs);
    if (handshaking) next = std::min(next, heard + frame);
    if (incomplete) next = std::min(next, partSince + frame);
    if (outSent < outReleased) next = std::min(next, sendingSince + frame);
    if (held) next = std::min(next, heldUntil);
    return next;
}

}  // namespace olmixsim::server
