// SPDX-License-Identifier: MIT
#include "tcp_link.h"

#include <algorithm>

#include "frame.h"
#include "log.h"
#include "olmix/olmixlink.h"
#include "settings.h"

namespace olmixlink {

using std::chrono::milliseconds;

// Longest wait inside one receive; the library polls again after it.
constexpr milliseconds kPollSlice{10};

// Carries requests and replies over one TCP stream, plain or inside TLS. transmit connects again
// if needed and sends the request; await then reads until that request is answered, has failed or
// runs out of time, while settle takes only what has already come. Both read through read_once and
// take_frames, which files replies by sequence number, so waiting for one request may also answer
// others. When the stream is lost, disconnect clears what belonged to it and fails the waiting
// requests, and a later transmit connects anew.
uint16_t connect_stream(const Address& a, const TlsClient* tls, uint32_t handle, Clock::time_point deadline,
                        Stream& s) {
    net::Socket fd = net::kNoSocket;
    switch (net::connect_stream(a.host, a.port, deadline, fd)) {
    case net::Connect::Connected: break;
    case net::Connect::NotResolved: return OLMIX_LINK_UNKNOWN_HOST;
    case net::Connect::Failed: return OLMIX_LINK_CONNECT_FAILED;
    }
    if (tls) {
        std::string why;
        if (const uint16_t failed = tls->handshake(fd, a.host, deadline, s.tls, why)) {
            net::close(fd);
            log::line("olmixlink: link " + std::to_string(handle) + " TLS with " + a.host + ":" + a.port + " (" +
                      OlmixLinkStatusName(failed) + "): " + why);
            return failed;
        }
    }
    // The caller gets the socket only on success; after a failed handshake it is closed above and
    // `s.fd` stays as it was.
    s.fd = fd;
    return 0;
}

// Takes over the stream. The start value of timedReceive_ reads fd_ and tls_, so both must stay
// declared before it in the class.
TcpLink::TcpLink(uint32_t handle, uint32_t timeoutMs, Address address, std::shared_ptr<const TlsClient> tls, Stream s)
    : Link(handle, timeoutMs),
      address_(std::move(address)),
      tlsClient_(std::move(tls)),
      fd_(s.fd),
      tls_(std::move(s.tls)),
      timedReceive_(!tls_ && net::set_timed_receives(fd_, static_cast<int>(kPollSlice.count()))) {
    await_greeting(Clock::now() + timeout());
}

frame::Write TcpLink::write(const uint8_t* header, const uint8_t* payload, size_t n, Clock::time_point deadline) {
    if (!tls_) return frame::write_frame(fd_, header, payload, n, deadline);
    // The session's send takes one buffer, so header and payload are joined. The buffer is a
    // member so that later frames reuse its memory.
    outbox_.assign(header, header + frame::kHeaderSize);
    outbox_.insert(outbox_.end(), payload, payload + n);
    return tls_->send(outbox_.data(), outbox_.size(), deadline);
}

long TcpLink::receive(uint8_t* p, size_t n) { return tls_ ? tls_->receive(p, n) : net::receive(fd_, p, n); }

void TcpLink::await_greeting(Clock::time_point deadline) {
    const Clock::time_point until = std::min(deadline, Clock::now() + kGreetingWait);
    while (!greeted_ && fd_ != net::kNoSocket && Clock::now() < until) {
        if (!timedReceive_ && !buffered()) {
            // Rounded up: 0.4 ms left waits 1 ms, where rounding down would give 0 and spin. The
            // floor of 1 covers `until` passing since the loop's test.
            const auto ms = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
            if (net::wait(fd_, false, static_cast<int>(std::max<long long>(ms, 1))) <= 0) continue;
        }
        if (read_once() == Read::Lost) return;
    }
}

bool TcpLink::send_receive_arguments(Pending& p) {
    // await runs many times for one request, but the peer expects a single frame of arguments, and
    // none where the request did not announce it.
    if (!p.receiveFollows || p.receiveSent) return true;
    p.receiveSent = true;
    uint8_t header[frame::kHeaderSize];
    uint8_t arguments[frame::kReceivePayload];
    frame::put_header(header, frame::kReceive, p.sequence, frame::kReceivePayload);
    // The two bytes are a 16-bit value, low byte first: 0x34, 0x12 gives 0x1234.
    frame::put_receive_arguments(arguments, static_cast<uint16_t>(p.waiting[0] | (p.waiting[1] << 8)),
                                 p.expectedReplyCode);
    if (settings::trace()) {
        const auto f = frame::make_frame(frame::kReceive, p.sequence, arguments, frame::kReceivePayload);
        trace_frame("sends", f.data(), f.size());
    }
    if (write(header, arguments, sizeof arguments, p.deadline) == frame::Write::Done) return true;
    disconnect(OLMIX_LINK_CLOSED);
    return false;
}

TcpLink::~TcpLink() {
    // The session works over the socket, so it goes before the socket closes; disconnect keeps the
    // same order.
    tls_.reset();
    if (fd_ != net::kNoSocket) net::close(fd_);
}

std::string TcpLink::peer() const { return address_.host + ":" + address_.port; }

uint16_t TcpLink::transmit(const uint8_t* request, uint16_t n, Pending& p) {
    if (fd_ != net::kNoSocket && !awaiting_replies()) look_for_close();
    if (fd_ == net::kNoSocket) {
        if (Clock::now() < nextAttempt_) return OLMIX_LINK_CLOSED;
        // Connecting spends the request's own deadline; the write below gets what is left of it.
        if (const uint16_t failed = connect_again(p.deadline)) return failed;
    }
    uint8_t header[frame::kHeaderSize];
    // Read after connecting again, which can change greeted_. The record in `p` and the flag in
    // the header must agree: the flag announces the frame that send_receive_arguments sends later.
    p.receiveFollows = greeted_;
    frame::put_header(header, frame::kRequest, p.sequence, n, greeted_ ? frame::kReceiveFollows : 0);
    const frame::Write w = write(header, request, n, p.deadline);
    if (w == frame::Write::Done) return 0;
    // A write cut short may have left part of a frame in the stream, and a further frame would be
    // read as its rest. So a time-out ends the connection too.
    disconnect(OLMIX_LINK_CLOSED);
    return w == frame::Write::TimedOut ? OLMIX_LINK_TIMEOUT : OLMIX_LINK_CLOSED;
}

uint16_t TcpLink::await(Pending& p) {
    if (p.state == Pending::State::Waiting && fd_ != net::kNoSocket && !send_receive_arguments(p)) {
        return lostCause_;
    }
    for (;;) {
        // Tested before the socket and the deadline, so a reply already filed, perhaps while
        // another request was awaited, still counts after a loss or a late poll.
        if (p.state == Pending::State::Answered) return 0;
        if (p.state == Pending::State::Failed) return p.failure;
        if (fd_ == net::kNoSocket) return OLMIX_LINK_CLOSED;
        const auto left = p.deadline - Clock::now();
        if (left <= Clock::duration::zero()) return OLMIX_LINK_TIMEOUT;
        if (!timedReceive_ && !buffered()) {
            // Waits for the shorter of the time left and one slice: with 3.2 ms left it is 4 ms,
            // with 2 s left 10 ms, after which the caller is told to poll again.
            const auto ms = std::chrono::ceil<milliseconds>(std::min<Clock::duration>(left, kPollSlice)).count();
            const int ready = net::wait(fd_, false, static_cast<int>(ms));
            if (ready == 0) return Clock::now() >= p.deadline ? OLMIX_LINK_TIMEOUT : OLMIX_LINK_PENDING;
            if (ready < 0) {
                disconnect(OLMIX_LINK_CLOSED);
                return OLMIX_LINK_CLOSED;
            }
        }
        switch (read_once()) {
        case Read::Taken: break;
        case Read::Nothing:
            // A timed receive has already waited its slice. Without one, a ready socket may still
            // yield nothing, as when only part of a TLS record has come, and the loop waits again.
            if (timedReceive_) return Clock::now() >= p.deadline ? OLMIX_LINK_TIMEOUT : OLMIX_LINK_PENDING;
            break;
        // The bytes that broke the stream may have followed this request's reply, which then
        // stands. Otherwise lostCause_ is more exact than the plain close that disconnect files
        // with waiting requests.
        case Read::Lost: return p.state == Pending::State::Answered ? 0 : lostCause_;
        }
    }
}

uint16_t TcpLink::settle(Pending& p) {
    for (;;) {
        if (p.state != Pending::State::Waiting || fd_ == net::kNoSocket) return 0;
        // A wait of 0 only looks. Reading just after a ready answer keeps a timed receive from
        // spending its slice here.
        const int ready = net::wait(fd_, false, 0);
        if (ready == 0) return OLMIX_LINK_PENDING;
        if (ready < 0 || read_once() == Read::Lost) return 0;  // the receive tells what ended it
    }
}

void TcpLink::look_for_close() {
    // A peer that closes an idle connection (olmix-sim after its idle
    // time-out) would otherwise take the request into a dead socket, and its
    // caller would learn of the close only from the receive. Late replies to
    // requests given up on may lie before the end of the stream.
    for (int k = 0; k < 4 && fd_ != net::kNoSocket && net::wait(fd_, false, 0) > 0; ++k) {
        // Four reads of up to 4096 bytes at most, so a peer that keeps sending cannot hold the new
        // request back.
        if (read_once() != Read::Taken) return;
    }
}

TcpLink::Read TcpLink::read_once() {
    uint8_t buf[4096];
    const long r = receive(buf, sizeof buf);
    // A TLS session answers below 0 just for no data yet; on a plain socket that may also be an
    // error, which would_block tells apart.
    if (r < 0 && (tls_ || net::would_block())) return Read::Nothing;
    if (r <= 0) {
        if (tls_ && tls_->failure() != OLMIX_LINK_CLOSED) {
            log::line("olmixlink: link " + std::to_string(handle_) + " TLS with " + peer() + ": " + tls_->reason());
        }
        // The cause is taken from the session before disconnect destroys it; the log line above
        // needs the session as well.
        disconnect(tls_ ? tls_->failure() : OLMIX_LINK_CLOSED);
        return Read::Lost;
    }
    return take_frames(buf, static_cast<size_t>(r)) ? Read::Taken : Read::Lost;
}

bool TcpLink::take_frames(const uint8_t* bytes, size_t n) {
    const frame::Parse parse = replies_.take(bytes, n, [this](const frame::ReplyFrame& f) {
        // A greeting belongs to no request, so it is handled before the lookup by sequence number.
        if (frame::is_greeting(f)) {
            greeted_ = true;
            if (settings::trace()) trace_frame("receives", f.frame, frame::kHeaderSize + f.payloadLength);
            return;
        }
        Pending* p = find(f.sequence);
        if (settings::trace()) {
            if (!p) trace_line("drops reply " + std::to_string(f.sequence) + ": no request waits for it");
            trace_frame(p ? "receives" : "drops", f.frame, frame::kHeaderSize + f.payloadLength);
        }
        if (p && f.kind == frame::kFailure) {
            fail(*p, frame::failure_status(f.payload));
        } else if (p) {
            answer(*p, f.payload, f.payloadLength);
        }
    });
    if (parse == frame::Parse::Malformed) {
        if (settings::trace()) trace_line("received a malformed frame");
        // Past a malformed frame the start of the next one is unknown, so the stream cannot go on.
        disconnect(OLMIX_LINK_MALFORMED_FRAME);
        return false;
    }
    return true;
}

void TcpLink::disconnect(uint16_t cause) {
    // A second call changes nothing, so the first cause is the one kept.
    if (fd_ == net::kNoSocket) return;
    tls_.reset();
    net::close(fd_);
    fd_ = net::kNoSocket;
    // Part of a frame from the old stream must not be joined to bytes of the next, and the next
    // peer has to greet for itself.
    replies_.clear();
    greeted_ = false;
    lostCause_ = cause;
    // Their replies will never come. The request that met the loss learns
    // its cause; the others, that the connection closed.
    fail_waiting(OLMIX_LINK_CLOSED);
    nextAttempt_ = Clock::now();  // the next send tries at once
    pause_ = milliseconds(0);
    log::line("olmixlink: link " + std::to_string(handle_) + " lost its connection to " + peer() + " (" +
              OlmixLinkStatusName(cause) + "); a later call connects again");
}

uint16_t TcpLink::connect_again(Clock::time_point deadline) {
    Stream s;
    if (const uint16_t failed = connect_stream(address_, tlsClient_.get(), handle_, deadline, s)) {
        // Successive failures pause 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where
        // doubling would give 6400. A connection made sets the pause back to 0.
        pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
        nextAttempt_ = Clock::now() + pause_;
        // One line per outage, not one per failed attempt; a connection made arms it again.
        if (!outageReported_) {
            log::line("olmixlink: link " + std::to_string(handle_) + " cannot connect again to " + peer() +
                      "; tries again on later calls, after pauses growing to " + std::to_string(kLongestPause.count()) +
                      " ms");
            outageReported_ = true;
        }
        return failed;
    }
    fd_ = s.fd;
    tls_ = std::move(s.tls);
    // The receive time-out belongs to the socket, so each new one needs it set again.
    timedReceive_ = !tls_ && net::set_timed_receives(fd_, static_cast<int>(kPollSlice.count()));
    pause_ = milliseconds(0);
    outageReported_ = false;
    log::line("olmixlink: link " + std::to_string(handle_) + " connected again to " + peer());
    await_greeting(deadline);
    // The connection may already have been lost while the greeting was awaited.
    return fd_ != net::kNoSocket ? 0 : static_cast<uint16_t>(OLMIX_LINK_CLOSED);
}

}  // namespace olmixlink
