// SPDX-License-Identifier: MIT
// The socket calls of olmix-sim, over POSIX sockets or Winsock 2: every
// difference between the two lies in this file. Sockets are non-blocking and
// waited for with one poll call (WSAPoll on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace olmixsim::sock {

#if defined(_WIN32)
using Socket = SOCKET;
using PollEntry = WSAPOLLFD;
inline const Socket kNone = INVALID_SOCKET;
inline constexpr short kReadable = POLLRDNORM;
inline constexpr short kWritable = POLLWRNORM;
#else
using Socket = int;
using PollEntry = pollfd;
inline constexpr Socket kNone = -1;
inline constexpr short kReadable = POLLIN;
inline constexpr short kWritable = POLLOUT;
#endif
// Reported whether asked for or not: the connection is gone or broken.
inline constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;

// Makes sockets usable in this process; false when they are not.
bool start();

// A non-blocking listener on `host` and `port` ("0": a free one) with room
// for `backlog` connections that wait to be accepted; `shown` tells where it
// listens, "HOST:PORT". kNone on failure, error_text() says why.
Socket listen_on(const std::string& host, const std::string& port, int backlog, std::string& shown);

enum class Accepted { Socket, NoneWaiting, OutOfDescriptors, Failed };
// Accepts one waiting connection as a non-blocking socket without delay on
// small writes; `fd` is set only with Accepted::Socket.
Accepted accept(Socket listener, Socket& fd);

// On POSIX a spare descriptor: freed to accept and refuse a connection when
// every other is taken, so that it does not wait in the backlog for ever.
class SpareDescriptor {
public:
    SpareDescriptor() = default;
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;
    // Takes the spare descriptor, once, in the thread that accepts.
    void reserve();
    // Accepts one connection with the spare and closes it; true if one was.
    bool refuse_one(Socket listener);

private:
    int fd_ = -1;
};

// Wakes a thread that waits in poll: a datagram socket on the loopback
// address that a signal sends one byte to, from any thread.
class Wakeup {
public:
    Wakeup() = default;
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool open();
    Socket socket() const { return fd_; }
    void signal();
    // Takes every byte that signals sent.
    void drain();

private:
    Socket fd_ = kNone;
    sockaddr_in address_{};
};

// Makes receives on an accepted connection wait, at most `ms` milliseconds
// each (true), or return at once again (false). Sends never wait either way.
// False where this system cannot, or on a failure.
bool set_waiting_receives(Socket s, bool on, int ms);

void close(Socket s);

// Bytes received, 0 at the peer's end of stream, -1 when nothing is there
// (would_block(), also after a waiting receive's time) or on a failure.
long receive(Socket s, uint8_t* p, size_t n);
// Bytes sent, -1 when there is no room (would_block()) or on a failure.
// Never raises a signal for a connection the peer has closed.
long send(Socket s, const uint8_t* p, size_t n);
bool would_block();

// poll over `entries`, at most `ms` milliseconds; below 0 on failure.
int poll(std::vector<PollEntry>& entries, int ms);

// The last failure of this thread, as text.
std::string error_text();

}  // namespace olmixsim::sock
