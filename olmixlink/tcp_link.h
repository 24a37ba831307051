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
// A "tls:" link does the same inside TLS, with a handshake at each connect;
// its socket stays non-blocking, since a receive may find its data already
// decrypted and the socket with none.
#pragma once

#include <chrono>
#include <vector>

#include "address.h"
#include "frame.h"
#include "link.h"
#include "olmixnet/socket.h"
#include "tls.h"

namespace olmixlink {

inline constexpr std::chrono::milliseconds kFirstPause{100};
inline constexpr std::chrono::milliseconds kLongestPause{5000};
// How long a connection made waits for a greeting: a peer that greets sends
// it as it accepts; one of the version before sends none.
inline constexpr std::chrono::milliseconds kGreetingWait{50};

// A connected stream: its socket, and its TLS session on a "tls:" link.
struct Stream {
    net::Socket fd = net::kNoSocket;
    std::unique_ptr<TlsSession> tls;
};

// 0 with a connected, non-blocking socket in `s.fd`, its handshake done
// where `tls` is given; OLMIX_LINK_UNKNOWN_HOST when the host name does not
// resolve, OLMIX_LINK_CONNECT_FAILED when no address of it takes the
// connection by `deadline`, or a status of TlsClient::handshake, each
// failure with a line to the log for link `handle`.
uint16_t connect_stream(const Address& a, const TlsClient* tls, uint32_t handle, Clock::time_point deadline, Stream& s);

class TcpLink final : public Link {
public:
    TcpLink(uint32_t handle, uint32_t timeoutMs, Address address, std::shared_ptr<const TlsClient> tls, Stream s);
    ~TcpLink() override;

private:
    uint16_t transmit(const uint8_t* request, uint16_t n, Pending& p) override;
    uint16_t await(Pending& p) override;
    uint16_t settle(Pending& p) override;

    // 0, or the status of connect_stream.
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
    // One frame out, on the socket or inside its TLS.
    frame::Write write(const uint8_t* header, const uint8_t* payload, size_t n, Clock::time_point deadline);
    // One receive of the socket or of its TLS session; as net::receive.
    long receive(uint8_t* p, size_t n);
    // Whether TLS holds received bytes that a wait on the socket would not see.
    bool buffered() const { return tls_ && tls_->buffered() > 0; }
    std::string peer() const;

    const Address address_;
    const std::shared_ptr<const TlsClient> tlsClient_;  // null: plain TCP
    net::Socket fd_;
    std::unique_ptr<TlsSession> tls_;
    std::vector<uint8_t> outbox_;  // a frame for TLS, which sends it whole
    bool timedReceive_;            // receives wait for data themselves
    uint16_t lostCause_ = 0;       // why read_once ended the connection
    frame::ReplyStream replies_;
    Clock::time_point nextAttempt_{};
    std::chrono::milliseconds pause_{0};
    bool outageReported_ = false;
    bool greeted_ = false;  // the peer of this connection takes receive arguments
};

}  // namespace olmixlink
