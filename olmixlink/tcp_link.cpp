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

net::Socket connect_tcp(const Address& a, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found) != 0) return net::kNoSocket;
    net::Socket fd = net::kNoSocket;
    for (addrinfo* ai = found; ai && fd == net::kNoSocket; ai = ai->ai_next) {
        fd = net::open_stream(ai->ai_family, ai->ai_protocol, true);
        if (fd == net::kNoSocket) continue;
        bool connected = ::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0;
        if (!connected && net::connect_in_progress()) {
            // At least one try, however little time is left.
            const auto left = std::max<long long>(1, std::chrono::ceil<milliseconds>(deadline - Clock::now()).count());
            connected = net::wait(fd, true, static_cast<int>(left)) > 0 && net::connected(fd);
        }
        if (!connected) {
            net::close(fd);
            fd = net::kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    if (fd != net::kNoSocket) net::set_no_delay(fd);
    return fd;
}

TcpLink::TcpLink(uint32_t handle, uint32_t timeoutMs, Address address, net::Socket fd)
    : Link(handle, timeoutMs),
      address_(std::move(address)),
      fd_(fd),
      timedReceive_(net::set_timed_blocking(fd, static_cast<int>(kPollSlice.count()))) {}

TcpLink::~TcpLink() {
    if (fd_ != net::kNoSocket) net::close(fd_);
}

std::string TcpLink::peer() const { return address_.host + ":" + address_.port; }

uint16_t TcpLink::transmit(const uint8_t* request, uint16_t n, Pending& p) {
    if (fd_ == net::kNoSocket) {
        if (Clock::now() < nextAttempt_) return OLMIX_LINK_CLOSED;
        if (!connect_again(p.deadline)) return OLMIX_LINK_CONNECT_FAILED;
    }
    uint8_t header[frame::kHeaderSize];
    frame::put_header(header, frame::kRequest, p.sequence, n);
    const frame::Write w = frame::write_frame(fd_, header, request, n, p.deadline);
    if (w == frame::Write::Done) return 0;
    disconnect(OLMIX_LINK_CLOSED);
    return w == frame::Write::TimedOut ? OLMIX_LINK_TIMEOUT : OLMIX_LINK_CLOSED;
}

uint16_t TcpLink::await(Pending& p) {
    for (;;) {
        if (p.state == Pending::State::Answered) return 0;
        if (p.state == Pending::State::Failed) return p.failure;
        if (fd_ == net::kNoSocket) return OLMIX_LINK_CLOSED;
        const auto left = p.deadline - Clock::now();
        if (left <= Clock::duration::zero()) return OLMIX_LINK_TIMEOUT;
        if (!timedReceive_) {
            const auto ms = std::chrono::ceil<milliseconds>(std::min<Clock::duration>(left, kPollSlice)).count();
            const int ready = net::wait(fd_, false, static_cast<int>(ms));
            if (ready == 0) return Clock::now() >= p.deadline ? OLMIX_LINK_TIMEOUT : OLMIX_LINK_PENDING;
            if (ready < 0 && net::interrupted()) continue;
            if (ready < 0) {
                disconnect(OLMIX_LINK_CLOSED);
                return OLMIX_LINK_CLOSED;
            }
        }
        switch (read_once()) {
        case Read::Taken: break;
        case Read::Nothing:
            if (timedReceive_) return Clock::now() >= p.deadline ? OLMIX_LINK_TIMEOUT : OLMIX_LINK_PENDING;
            break;
        case Read::Lost: return p.state == Pending::State::Answered ? 0 : lostCause_;
        }
    }
}

uint16_t TcpLink::settle(Pending& p) {
    for (;;) {
        if (p.state != Pending::State::Waiting || fd_ == net::kNoSocket) return 0;
        const int ready = net::wait(fd_, false, 0);
        if (ready == 0) return OLMIX_LINK_PENDING;
        if (ready < 0 && net::interrupted()) continue;
        if (ready < 0 || read_once() == Read::Lost) return 0;  // the receive tells what ended it
    }
}

TcpLink::Read TcpLink::read_once() {
    uint8_t buf[4096];
    const long r = net::receive(fd_, buf, sizeof buf);
    if (r < 0 && (net::interrupted() || net::would_block())) return Read::Nothing;
    if (r <= 0) {
        disconnect(OLMIX_LINK_CLOSED);
        return Read::Lost;
    }
    const size_t got = static_cast<size_t>(r);
    size_t used = 0;
    if (inbox_.empty()) {
        // The usual case: whole frames, taken where they were received.
        if (!take_frames(buf, got, used)) return Read::Lost;
        inbox_.assign(buf + used, buf + got);
        return Read::Taken;
    }
    inbox_.insert(inbox_.end(), buf, buf + got);
    if (!take_frames(inbox_.data(), inbox_.size(), used)) return Read::Lost;
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(used));
    return Read::Taken;
}

bool TcpLink::take_frames(const uint8_t* bytes, size_t n, size_t& used) {
    const frame::Taken taken = frame::take_reply_frames(bytes, n, [this](const frame::ReplyFrame& f) {
        Pending* p = find(f.sequence);
        if (settings::trace()) {
            if (!p) trace_line("drops reply " + std::to_string(f.sequence) + ": no request waits for it");
            trace_frame(p ? "receives" : "drops", f.frame, frame::kHeaderSize + f.payloadLength);
        }
        if (p) answer(*p, f.payload, f.payloadLength);
    });
    if (taken.parse == frame::Parse::Malformed) {
        if (settings::trace()) trace_line("received a malformed frame");
        disconnect(OLMIX_LINK_MALFORMED_FRAME);
        return false;
    }
    used = taken.used;
    return true;
}

void TcpLink::disconnect(uint16_t cause) {
    if (fd_ == net::kNoSocket) return;
    net::close(fd_);
    fd_ = net::kNoSocket;
    inbox_.clear();
    lostCause_ = cause;
    // Their replies will never come. The request that met the loss learns
    // its cause; the others, that the connection closed.
    fail_waiting(OLMIX_LINK_CLOSED);
    nextAttempt_ = Clock::now();  // the next send tries at once
    pause_ = milliseconds(0);
    log::line("olmixlink: link " + std::to_string(handle_) + " lost its connection to " + peer() + " (" +
              OlmixLinkStatusName(cause) + "); a later call connects again");
}

bool TcpLink::connect_again(Clock::time_point deadline) {
    const net::Socket fd = connect_tcp(address_, deadline);
    if (fd == net::kNoSocket) {
        pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
        nextAttempt_ = Clock::now() + pause_;
        if (!outageReported_) {
            log::line("olmixlink: link " + std::to_string(handle_) + " cannot connect again to " + peer() +
                      "; tries again on later calls, after pauses growing to " +
                      std::to_string(kLongestPause.count()) + " ms");
            outageReported_ = true;
        }
        return false;
    }
    fd_ = fd;
    timedReceive_ = net::set_timed_blocking(fd, static_cast<int>(kPollSlice.count()));
    pause_ = milliseconds(0);
    outageReported_ = false;
    log::line("olmixlink: link " + std::to_string(handle_) + " connected again to " + peer());
    return true;
}

}  // namespace olmixlink
