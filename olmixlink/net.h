// SPDX-License-Identifier: MIT
// The few socket calls that the link library, olmix-sim and their tests make,
// over POSIX sockets or Winsock 2. Everything that differs between the two
// lies in this file; callers see one socket type, one set of calls and the
// kinds of failure they act on.
#pragma once

#include <cstddef>
#include <cstdio>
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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace olmixlink::net {

#if defined(_WIN32)
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Makes sockets usable in this process; false when they are not. Winsock is
// started once and stays up until the process ends.
inline bool start() {
#if defined(_WIN32)
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

// A stream socket that no child process inherits, non-blocking if asked.
inline Socket open_stream(int family, int protocol, bool nonblocking) {
#if defined(_WIN32)
    const Socket s = ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    u_long on = 1;
    if (s != kNoSocket && nonblocking && ::ioctlsocket(s, FIONBIO, &on) != 0) {
        ::closesocket(s);
        return kNoSocket;
    }
    return s;
#else
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
#endif
}

inline Socket accept(Socket listener) {
#if defined(_WIN32)
    return ::accept(listener, nullptr, nullptr);
#else
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

inline void close(Socket s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

// Bytes received (0 at the peer's end of stream) or sent, or -1.
inline long receive(Socket s, void* p, size_t n) {
#if defined(_WIN32)
    return ::recv(s, static_cast<char*>(p), static_cast<int>(n), 0);
#else
    return static_cast<long>(::recv(s, p, n, 0));
#endif
}

// Never raises a signal for a connection the peer has closed.
inline long send(Socket s, const void* p, size_t n) {
#if defined(_WIN32)
    return ::send(s, static_cast<const char*>(p), static_cast<int>(n), 0);
#else
    return static_cast<long>(::send(s, p, n, MSG_NOSIGNAL));
#endif
}

// Sends `n1` bytes from `p1`, then `n2` from `p2`, as one stream in one call:
// bytes sent of both together, or -1. As send, raises no signal.
inline long send_two(Socket s, const void* p1, size_t n1, const void* p2, size_t n2) {
#if defined(_WIN32)
    WSABUF pieces[2];
    pieces[0].len = static_cast<ULONG>(n1);
    pieces[0].buf = const_cast<char*>(static_cast<const char*>(p1));
    pieces[1].len = static_cast<ULONG>(n2);
    pieces[1].buf = const_cast<char*>(static_cast<const char*>(p2));
    DWORD sent = 0;
    return ::WSASend(s, pieces, 2, &sent, 0, nullptr, nullptr) == 0 ? static_cast<long>(sent) : -1;
#else
    iovec pieces[2] = {{const_cast<void*>(p1), n1}, {const_cast<void*>(p2), n2}};
    msghdr m{};
    m.msg_iov = pieces;
    m.msg_iovlen = 2;
    return static_cast<long>(::sendmsg(s, &m, MSG_NOSIGNAL));
#endif
}

// What the last failed call of this thread means.
inline bool interrupted() {
#if defined(_WIN32)
    return false;  // Winsock calls are not interrupted by signals
#else
    return errno == EINTR;
#endif
}
inline bool would_block() {
#if defined(_WIN32)
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}
// A non-blocking connect that goes on in the background.
inline bool connect_in_progress() {
#if defined(_WIN32)
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EINPROGRESS;
#endif
}

// How a server's accept failed: worth a retry at once, after a pause (out of
// descriptors), or not at all.
enum class AcceptFailure { Retry, RetryLater, Fatal };
inline AcceptFailure accept_failure() {
#if defined(_WIN32)
    const int e = ::WSAGetLastError();
    if (e == WSAEINTR || e == WSAECONNRESET) return AcceptFailure::Retry;
    if (e == WSAEMFILE || e == WSAENOBUFS) return AcceptFailure::RetryLater;
#else
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) return AcceptFailure::Retry;
    if (e == EMFILE || e == ENFILE) return AcceptFailure::RetryLater;
#endif
    return AcceptFailure::Fatal;
}

// The last failure of this thread, as text.
inline std::string error_text() {
#if defined(_WIN32)
    char text[32];
    std::snprintf(text, sizeof text, "Winsock error %d", ::WSAGetLastError());
    return text;
#else
    return std::strerror(errno);
#endif
}

// Waits at most `ms` milliseconds for `s` to be readable (data, end of
// stream or a failure to read) or writable (room, or a connect that ended,
// either way). As poll: above 0 ready, 0 time-out, below 0 failure.
inline int wait(Socket s, bool writable, int ms) {
#if defined(_WIN32)
    // select, not WSAPoll: WSAPoll may never report a connect that failed.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    if (writable) FD_SET(s, &failed);
    timeval t{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, writable ? nullptr : &ready, writable ? &ready : nullptr, writable ? &failed : nullptr, &t);
#else
    pollfd pfd{s, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
    return ::poll(&pfd, 1, ms);
#endif
}

// Whether a connect that `wait` saw end has connected.
inline bool connected(Socket s) {
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0;
}

inline void set_no_delay(Socket s) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Makes a connected non-blocking socket blocking, each receive waiting at
// most `ms` for data and each send at most `ms` for room, so that one
// receive both waits for a reply and takes it. False where a timed receive
// may leave the socket unusable (Windows); the socket then stays as it was.
inline bool set_timed_blocking([[maybe_unused]] Socket s, [[maybe_unused]] int ms) {
#if defined(_WIN32)
    return false;
#else
    const timeval t{ms / 1000, (ms % 1000) * 1000};
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0 &&
           ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) == 0 &&
           ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0;
#endif
}

// A listener may take its port again while old connections linger. Windows
// allows that by itself, and its SO_REUSEADDR would let others take the port.
inline void allow_address_reuse([[maybe_unused]] Socket s) {
#if !defined(_WIN32)
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
}

}  // namespace olmixlink::net
