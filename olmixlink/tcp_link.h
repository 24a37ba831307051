// SPDX-License-Identifier: MIT
// A link to a peer of the TCP framing (frame.h). A call costs a look for a
// close that does not wait, a send and, where the system allows a timed
// receive, one receive that waits for the reply; elsewhere a wait and a
// receive. A send with no reply awaited first takes what came since, so a
// connection that the peer closed while idle is connected again before the
// request goes out. A lost connection fails the requests that wait on it; a
// later send connects again by itself, within its own time-out, and after
// each failed attempt waits a longer pause before the next one (kFirstPause
// doubling up to kLongestPause), failing the sends in between at once.
// A peer that greets a connection (frame.h) gets the caller's receive
// arguments with every request.
#pragma once

#include <chrono>
#include <vector>

#include "address.h"
#include "frame.h"
#include "link.h"
#include "olmixnet/socket.h"

namespace olmixlink {

inline constexpr std::chrono::milliseconds kFirstPause{100};
inline constexpr std::chrono::milliseconds kLongestPause{5000};
// How long a connection made waits for a greeting: a peer that greets sends
// it as it accepts; one of the version before sends none.
inline constexpr std::chrono::milliseconds kGreetingWait{50};

// 0 with a connected, non-blocking socket in `fd`; OLMIX_LINK_UNKNOWN_HOST
// when the host name does not resolve, OLMIX_LINK_CONNECT_FAILED when no
// address of it takes the connection by `deadline`.
uint16_t connect_tcp(const Address& a, Clock::time_point deadline, net::Socket& fd);

class TcpLink final : public Link {
public:
    TcpLink(uint32_t handle, uint32_t timeoutMs, Address address, net::Socket fd);
    ~TcpLink() override;

private:
    uint16_t transmit(const uint8_t* request, uint16_t n, Pending& p) override;
    uint16_t await(Pending& p) override;
    uint16_t settle(Pending& p) override;

    // 0, or the status of connect_tcp.
    uint16_t connect_again(Clock::time_point deadline);
    // With no reply due: takes what came since, so that a close or reset by
    // the peer ends the connection before a request is sent into it.
    void look_for_close();
    // Reads what comes on a new connection until the greeting or until
    // kGreetingWait (at most `deadline`) has passed.
    void await_greeting(Clock::time_point deadline);
    // Sends the receive arguments of `p` once, when the peer takes them.
    bool send_receive_arguments(Pending& p);
    // One receive, which waits up to a poll slice where timedReceive_; files
    // every whole reply frame with its request. Lost: the connection ended.
    enum class Read { Taken, Nothing, Lost };
    Read read_once();
    // Files every reply frame that `bytes` complete; false when the stream
    // is broken.
    bool take_frames(const uint8_t* bytes, size_t n);
    void disconnect(uint16_t cause);
    std::string peer() const;

    const Address address_;
    net::Socket fd_;
    bool timedReceive_;       // receives wait for data themselves
    uint16_t lostCause_ = 0;  // why read_once ended the connection
    frame::ReplyStream replies_;
    Clock::time_point nextAttempt_{};
    std::chrono::milliseconds pause_{0};
    bool outageReported_ = false;
    bool greeted_ = false;  // the peer of this connection takes receive arguments
};

}  // namespace olmixlink
