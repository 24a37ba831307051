// SPDX-License-Identifier: MIT
// The socket calls of the project's programs and of its link library, over
// POSIX sockets or Winsock 2: every difference between the two lies here and
// in socket.cpp. Clients connect with a time limit; servers listen, accept,
// poll and wake their loops. Sends never raise a signal and, on POSIX, never
// wait for room, also on a blocking socket; calls that a signal interrupts
// are made again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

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
#include <poll.h>
#include <sys/socket.h>
#endif

namespace olmixnet {

#if defined(_WIN32)
using Socket = SOCKET;
using PollEntry = WSAPOLLFD;
inline const Socket kNoSocket = INVALID_SOCKET;
inline constexpr short kReadable = POLLRDNORM;
inline constexpr short kWritable = POLLWRNORM;
#else
using Socket = int;
using PollEntry = pollfd;
inline constexpr Socket kNoSocket = -1;
inline constexpr short kReadable = POLLIN;
inline constexpr short kWritable = POLLOUT;
#endif
// Reported whether asked for or not: the connection is gone or broken.
inline constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;

// Makes sockets usable in this process; false when they are not. Winsock is
// started once and stays up until the process ends.
bool start();

// A stream socket of `family` that no child process inherits, non-blocking
// if asked.
Socket open_stream(int family, int protocol, bool nonblocking);

// ---- clients ---------------------------------------------------------------

enum class Connect { Connected, NotResolved, Failed };
// Connects to `host` and `port` (a number), trying each address the name
// resolves to, at least once each however little time is left before
// `deadline`; `fd` is a connected non-blocking socket without delay on small
// writes, set only with Connected.
Connect connect_stream(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline,
                       Socket& fd);

// Makes a connected socket blocking, each receive waiting at most `ms` for
// data, so that one receive both waits for a reply and takes it. False where
// a timed receive may leave the socket unusable (Windows) or on a failure;
// the socket then stays non-blocking.
bool set_timed_receives(Socket s, int ms);
// Makes a socket non-blocking (again).
bool set_nonblocking(Socket s);
// After a non-blocking connect: whether it goes on in the background, and,
// once `wait` saw it end, whether it connected.
bool connect_in_progress();
bool connected(Socket s);

// ---- servers ---------------------------------------------------------------

// A non-blocking listener on `host` and `port` ("0": a free one) with room
// for `backlog` connections that wait to be accepted; `shown` tells where it
// listens, "HOST:PORT". kNoSocket on failure, error_text() says why.
Socket listen_on(const std::string& host, const std::string& port, int backlog, std::string& shown);
// "HOST:PORT" of a socket address, numeric, an IPv6 host in brackets.
std::string describe_address(const sockaddr* a, socklen_t length);

// Whether every address that a listener on `host` would take is a loopback
// one (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6), which no other
// host can reach; false also when `host` does not resolve.
bool loopback_only(const std::string& host);

enum class Accepted { Socket, NoneWaiting, OutOfDescriptors, Failed };
// Accepts one waiting connection as a non-blocking socket without delay on
// small writes; `fd` is set only with Accepted::Socket.
Accepted accept(Socket listener, Socket& fd);

// Kernel buffers of `bytes` each way, in place of the system's growing ones.
void set_buffers(Socket s, int bytes);

// On POSIX a spare descriptor: freed to accept a connection when every other
// is taken, so that a server can close it, or another for it, instead of
// leaving it in the backlog.
class SpareDescriptor {
public:
    SpareDescriptor() = default;
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;
    // Takes the spare descriptor if it has none, in the thread that accepts.
    void reserve();
    // Accepts one waiting connection in the spare's place, as accept does
    // (OutOfDescriptors when there is no spare). Once it is used, the spare
    // is gone until a reserve() after a descriptor came free.
    Accepted take_one(Socket listener, Socket& fd);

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
    Socket fd_ = kNoSocket;
    sockaddr_in address_{};
};

// poll over entries[0..n), at most `ms` milliseconds (-1: no limit): above 0
// ready, 0 time-out or interrupted, below 0 failure.
int poll(PollEntry* entries, size_t n, int ms);

// Ends both directions of a connection at once, also while another thread
// waits on it; the descriptor stays open until close.
void shutdown(Socket s);
void close(Socket s);

// ---- both ------------------------------------------------------------------

// Bytes received, 0 at the peer's end of stream, -1 when nothing is there
// (would_block(), also after a timed receive's time) or on a failure.
long receive(Socket s, void* p, size_t n);
// Bytes sent, -1 when there is no room (would_block()) or on a failure.
long send(Socket s, const void* p, size_t n);
// Sends `n1` bytes from `p1`, then `n2` from `p2`, as one stream in one call:
// bytes sent of both together, or -1, as send.
long send_two(Socket s, const void* p1, size_t n1, const void* p2, size_t n2);
bool would_block();

// Waits at most `ms` milliseconds for `s` to be readable (data, end of
// stream or a failure to read) or writable (room, or a connect that ended,
// either way). Above 0 ready, 0 time-out or interrupted, below 0 failure.
int wait(Socket s, bool writable, int ms);

// The last failure of this thread, as text.
std::string error_text();

}  // namespace olmixnet
