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

// Moves one client's requests to the backend and the replies back. receive() and took() bring
// bytes in; progress() cuts them into requests, queues replies in out and sends them; expired()
// and next_deadline() serve the time-outs. In out, outSent <= outReleased <= outUsed: bytes before
// outSent are gone, those up to outReleased may be sent, the rest are held back. A backend that
// answers later calls complete(), which shares just a locked mailbox with collect(). A false
// result from the steps means that the connection must end.
std::mutex noteMutex;
const char* program = "olmix-sim";

}  // namespace

// Keeps the pointer, not the text, so the name must outlive later notes. No lock is taken: call it
// before other threads write notes.
void set_program(const char* name) { program = name; }

void note(unsigned long client, const char* what) {
    std::lock_guard lock(noteMutex);
    std::fprintf(stderr, "%s: client %lu %s\n", program, client, what);
}

void Connection::trace(const char* what, const uint8_t* frame, size_t n) const {
    const std::string text =
        framing::describe(frame, n, std::string(program) + ": client " + std::to_string(client) + " " + what + " ");
    // The text is built before the lock is taken, so other clients' notes wait for the write
    // alone.
    std::lock_guard lock(noteMutex);
    std::fputs(text.c_str(), stderr);
}

// True means that the connection goes on, not that the handshake is done: handshaking stays set
// until accept() reports Done, and further calls are needed until then.
bool Connection::shake_hands() {
    std::string why;
    tlsWantsWrite = false;
    switch (tls->accept(why)) {
    case TlsStream::Step::Done:
        // The greeting, the first bytes inside TLS: nothing else is queued yet.
        handshaking = false;
        framing::write_greeting(out + outUsed);
        outUsed += framing::kGreeting;
        // Released directly rather than through queued(), so the reply delay does not hold the
        // greeting back.
        outReleased = outUsed;
        sendingSince = Clock::now();
        return true;
    case TlsStream::Step::WantRead: return true;
    case TlsStream::Step::WantWrite: tlsWantsWrite = true; return true;
    case TlsStream::Step::Failed: break;
    }
    note(client, ("refused: TLS handshake failed: " + why).c_str());
    return false;
}

long Connection::receive() {
    if (!tls) return olmixnet::receive(fd, requests.room(), requests.room_left());
    const long got = tls->receive(requests.room(), requests.room_left());
    // Reading from TLS can require a write first; the flag records that the socket must become
    // writable before reading can go on.
    tlsWantsWrite = got < 0 && tls->wants_write();
    return got;
}

// 0 is the peer's end of the stream. A negative result is fatal unless there was merely nothing to
// read, and then heard stays as it was, so empty reads do not put off the idle time-out.
bool Connection::took(long got, Clock::time_point now) {
    if (got == 0) return false;
    if (got < 0) return tls ? !tls->failed() : olmixnet::would_block();
    requests.received(static_cast<size_t>(got));
    heard = now;
    return true;
}

bool Connection::progress(Clock::time_point now) {
    // Replies sent make room for more; stop when a round moves nothing.
    for (int round = 0; round < 4; ++round) {
        // Taking a request, queueing a reply or sending bytes changes these figures. The limit of
        // four rounds keeps one busy client from holding up the caller.
        const size_t before = requests.held() + outUsed + outSent;
        if (!take_frames(now) || !collect(now) || !send_replies(now)) return false;
        if (requests.held() + outUsed + outSent == before) break;
    }
    return true;
}

// Gives room for the largest reply frame, provided that room_for_a_reply() was true. Moving the
// waiting bytes makes earlier pointers into out useless.
uint8_t* Connection::reply_room() {
    if (kOutRoom - outUsed < kLargestReplyFrame) {  // move what waits to the front
        // With outSent 300, outReleased 900 and outUsed 1000, the 700 waiting bytes move to the
        // front and the marks become 0, 600 and 700.
        std::memmove(out, out + outSent, outUsed - outSent);
        outUsed -= outSent;
        outReleased -= outSent;
        outSent = 0;
    }
    return out + outUsed;
}

void Connection::answer(uint32_t sequence, const uint8_t* request, size_t n, Clock::time_point now) {
    ++answered;
    if (backend->later) {
        // Counts requests handed over and not yet collected. collect() lowers it, not complete(),
        // so it needs no lock.
        ++later;
        backend->later->take(backend->context, listener, *this, sequence, receiveFrames, request, n);
        return;
    }
    uint8_t* frame = reply_room();
    // The reply's capacity field would lie at frame[8..10): the header's
    // payload length takes its place, so the reply is never copied.
    const size_t size = backend->answer(backend->context, listener, request, n, frame + framing::kHeader - 2);
    // Must follow the backend's answer, which has written its capacity field where the length
    // goes. For a size of 50 the payload is 48 bytes and the frame is the header plus 48.
    framing::write_reply_head(frame, sequence, static_cast<uint16_t>(size - 2));
    queued(frame, framing::kHeader + size - 2, now);
}

// May run on the backend's own thread, so it touches nothing but the mailbox and the wake-up. Each
// request taken may be completed once at most, because the mailbox's bound rests on that.
void Connection::complete(uint32_t sequence, uint16_t status, const uint8_t* reply, size_t n) {
    {
        std::lock_guard lock(mailMutex_);
        // At most kMostLater requests are taken at once, so there is room.
        Outcome& o = mailbox_[mailCount_++];
        o.sequence = sequence;
        o.status = status;
        o.n = static_cast<uint16_t>(status == 0 ? std::min(n, sizeof o.reply) : 0);
        // A length that differs from n shows that the reply was cut to fit; the client then gets a
        // failure instead of part of a reply.
        if (o.n != n && status == 0) o.status = kReplyTooLarge;
        if (o.n != 0) std::memcpy(o.reply, reply, o.n);  // a failure has no reply
        mail_.store(true, std::memory_order_release);
    }
    // Signalled after the lock is released, so the woken thread does not run straight into it.
    if (wake) wake->signal();
}

bool Connection::collect(Clock::time_point now) {
    // Tested before locking, so rounds without mail do not contend with complete().
    if (!has_mail()) return true;
    std::lock_guard lock(mailMutex_);
    size_t k = 0;
    for (; k < mailCount_ && room_for_a_reply(); ++k) {
        const Outcome& o = mailbox_[k];
        // A client of the framing before takes no failure frames: it learns
        // of a failure from the connection's end.
        if (o.status != 0 && !receiveFrames) return false;
        uint8_t* frame = reply_room();
        size_t size = 0;
        if (o.status != 0) {
            framing::write_failure(frame, o.sequence, o.status);
            size = framing::kFailureFrame;
        } else {
            framing::write_reply_head(frame, o.sequence, o.n);
            std::memcpy(frame + framing::kHeader, o.reply, o.n);
            size = framing::kHeader + o.n;
        }
        --later;
        queued(frame, size, now);
    }
    // What found no room stays in order for a later round: if 3 of 5 outcomes were sent on, the
    // last 2 move to the front and mail_ stays true.
    std::memmove(mailbox_, mailbox_ + k, (mailCount_ - k) * sizeof mailbox_[0]);
    mailCount_ -= k;
    mail_.store(mailCount_ != 0, std::memory_order_release);
    return true;
}

void Connection::queued(uint8_t* frame, size_t size, Clock::time_point now) {
    outUsed += size;
    if (options->trace) trace("sends", frame, size);
    // Equal marks mean that nothing was waiting to go out, so the client's time to take replies
    // starts now. This must be tested before outReleased moves.
    if (outSent == outReleased) sendingSince = now;
    if (options->delayMs != 0) {
        held = true;
        heldUntil = now + milliseconds(options->delayMs);
    } else {
        outReleased = outUsed;
    }
}

// Answers every whole request received, in order, while there is room for
// the replies, and hands a receive frame's arguments to a backend that
// answers later; keeps the start of an unfinished frame.
bool Connection::take_frames(Clock::time_point now) {
    using Verdict = RequestStream::Verdict;
    if (held) {  // nothing is read while a reply is held back
        // The client cannot finish a frame that is not being read, so the frame time-out is
        // switched off meanwhile.
        incomplete = false;
        return true;
    }
    const RequestStream::Stop stop = requests.cut([&](const RequestStream::Request& r) {
        // Tested again for each request, because answer() can set held during this same pass.
        if (held) return Verdict::Later;
        if (r.receive) {
            if (options->trace) trace("receives", r.frame, r.frameBytes);
            if (backend->later && r.size == framing::kReceiveArguments) {
                // Both numbers are little-endian: bytes 34 12 give 0x1234, and 78 56 34 12 give
                // 0x12345678. The top byte is widened to unsigned before its shift, as 0x80 and
                // above would not fit a signed int.
                const uint8_t* a = r.message;
                backend->later->arguments(
                    backend->context, listener, *this, r.sequence, static_cast<uint16_t>(a[0] | (a[1] << 8)),
                    static_cast<uint32_t>(a[2] | (a[3] << 8) | (a[4] << 16)) | (static_cast<uint32_t>(a[5]) << 24));
            }
            return Verdict::Taken;
        }
        if (r.frame) {
            receiveFrames = r.receiveFollows;
            // With a limit of 3, three requests are answered and the fourth framed one closes the
            // connection; 0 switches this off.
            if (options->dropAfter != 0 && answered >= options->dropAfter) {
                note(client, "dropped (--drop-after)");
                return Verdict::Close;
            }
            if (options->trace) trace("receives", r.frame, r.frameBytes);
        }
        if (!r.message) return Verdict::Taken;  // an over-long head: answered once read past
        // Both limits are tested before the request is taken: the first keeps the reply inside
        // out, the second keeps the mailbox from overflowing.
        if (!room_for_a_reply() || later == kMostLater) return Verdict::Later;
        answer(r.sequence, r.message, r.size, now);
        return Verdict::Taken;
    });
    if (stop == RequestStream::Stop::Malformed) note(client, "sent a malformed frame");
    if (stop == RequestStream::Stop::Malformed || stop == RequestStream::Stop::Close) return false;
    const bool unfinished = stop == RequestStream::Stop::Partial;
    // Set only when a frame first becomes unfinished; otherwise a client sending one byte at a
    // time could put off the time-out for ever.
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
            // Any progress restarts the clock, so a slow client is kept and a stalled one is
            // dropped.
            sendingSince = now;
        }
    }
    if (outSent == outUsed) outSent = outReleased = outUsed = 0;
    return true;
}

// The first reason that applies is returned, worded to follow the client's number in note(); null
// means that no limit has passed.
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
    // Not a time-out: waking at heldUntil lets send_replies() release the delayed reply.
    if (held) next = std::min(next, heldUntil);
    return next;
}

}  // namespace olmixsim::server
