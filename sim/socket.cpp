// SPDX-License-Identifier: MIT
#include "socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace olmixsim::sock {

namespace {

bool set_nonblocking(Socket s) {
#if defined(_WIN32)
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
#else
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// Without this option the system may hold back a small write until the peer has acknowledged the
// one before.
void set_no_delay(Socket s) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Fixed kernel buffers, ample for the replies of 64 waiting requests: a
// client that sends and never reads fills them soon and is seen stalled,
// instead of having megabytes of the system's memory queued for it.
void set_buffers(Socket s) {
    // 65536 bytes each way; Linux doubles the value it is given to cover its own bookkeeping.
    const int bytes = 64 * 1024;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// The socket is kept from child processes from its creation on, and the caller owns it. One that
// cannot be made non-blocking is closed here, so a returned socket never blocks.
Socket open_stream(int family, int protocol) {
#if defined(_WIN32)
    const Socket s = ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    const Socket s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
#endif
    if (s != kNone && !set_nonblocking(s)) {
        close(s);
        return kNone;
    }
    return s;
}

}  // namespace

bool start() {
#if defined(_WIN32)
    // A function-local static is initialised once, even when threads call at the same time; later
    // calls return the first result.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

Socket listen_on(const std::string& host, const std::string& port, int backlog, std::string& shown) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV takes the port as digits only: a service name such as "http" fails instead of
    // being looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNone;
    Socket fd = kNone;
    // Stops at the first address that both binds and listens, so a host name with an IPv4 and an
    // IPv6 address still gets one listener.
    for (addrinfo* ai = found; ai && fd == kNone; ai = ai->ai_next) {
        fd = open_stream(ai->ai_family, ai->ai_protocol);
        if (fd == kNone) continue;
#if !defined(_WIN32)
        // The port may be taken again while old connections linger. Windows
        // allows that by itself, and its SO_REUSEADDR would let others take it.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
        if (::bind(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0 || ::listen(fd, backlog) != 0) {
            close(fd);
            fd = kNone;
        }
    }
    ::freeaddrinfo(found);
    if (fd == kNone) return kNone;
    // The address is read back from the socket because port "0" lets the system choose, and
    // `shown` must tell the real port.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    char name[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV);
    }
    char text[NI_MAXHOST + NI_MAXSERV + 4];
    std::snprintf(text, sizeof text, bound.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", name, service);
    shown = text;
    return fd;
}

Accepted accept(Socket listener, Socket& fd) {
#if defined(_WIN32)
    const Socket s = ::accept(listener, nullptr, nullptr);
    if (s == kNone) {
        const int e = ::WSAGetLastError();
        if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) return Accepted::NoneWaiting;
        return e == WSAEMFILE || e == WSAENOBUFS ? Accepted::OutOfDescriptors : Accepted::Failed;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (!set_nonblocking(s)) {
        close(s);
        return Accepted::Failed;
    }
#else
    const Socket s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s == kNone) {
        const int e = errno;
        // An interrupted call or a connection that died in the backlog says nothing against the
        // listener, so these count as nothing to accept for now. If more connections wait, the
        // next poll reports the listener again.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) {
            return Accepted::NoneWaiting;
        }
        // EMFILE is the limit of this process, ENFILE that of the whole system; lack of memory is
        // reported the same way.
        return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ? Accepted::OutOfDescriptors
                                                                          : Accepted::Failed;
    }
#endif
    set_no_delay(s);
    set_buffers(s);
    fd = s;
    return Accepted::Socket;
}

#if defined(_WIN32)
SpareDescriptor::~SpareDescriptor() = default;
void SpareDescriptor::reserve() {}
bool SpareDescriptor::refuse_one(Socket) { return false; }
#else
void SpareDescriptor::reserve() {
    // Does nothing while the spare is held, and takes a new one if refuse_one() could not get it
    // back.
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
SpareDescriptor::~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}
bool SpareDescriptor::refuse_one(Socket listener) {
    if (fd_ < 0) return false;
    ::close(fd_);
    // Takes the descriptor just freed. Another thread may take it first; accept4 then fails and
    // the connection goes on waiting.
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) ::close(s);
    // This can fail too, leaving fd_ at -1; refuse_one() then returns false until reserve()
    // succeeds.
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return s >= 0;
}
#endif

Wakeup::~Wakeup() {
    if (fd_ != kNone) close(fd_);
}

bool Wakeup::open() {
#if defined(_WIN32)
    fd_ = ::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
    if (fd_ == kNone) return false;
    // The port is still 0 here, so bind picks a free one, and getsockname then writes it into
    // address_, where signal() sends.
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address_;
    if (!set_nonblocking(fd_) || ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0) {
        close(fd_);
        fd_ = kNone;
        return false;
    }
    return true;
}

// The socket sends to itself. The result can be ignored: if the buffer is full, unread bytes are
// already there to wake the poll.
void Wakeup::signal() {
    const char one = 1;
    ::sendto(fd_, &one, 1, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
}

void Wakeup::drain() {
    char scratch[64];
    // Ends when recv finds nothing, which needs the socket to be non-blocking. Several signals
    // sent before a drain thus make one wakeup.
    while (::recv(fd_, scratch, sizeof scratch, 0) > 0) {
    }
}

bool set_waiting_receives(Socket s, bool on, int ms) {
#if defined(_WIN32)
    // A Winsock socket has no send that returns at once on a waiting socket.
    (void)s;
    (void)on;
    (void)ms;
    return false;
#else
    // 1500 ms becomes 1 s and 500000 µs. A limit of 0 would mean no limit at all to the system.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    const int flags = ::fcntl(s, F_GETFL);
    // The limit is set before O_NONBLOCK is cleared, so a failure here cannot leave a socket that
    // waits without end.
    if (flags < 0 || (on && ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)) return false;
    return ::fcntl(s, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
#endif
}

void close(Socket s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

long receive(Socket s, uint8_t* p, size_t n) {
#if defined(_WIN32)
    return ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
#else
    for (;;) {
        // A receive interrupted by a signal starts again, and a waiting one then has its full time
        // anew.
        const ssize_t r = ::recv(s, p, n, 0);
        if (r >= 0 || errno != EINTR) return static_cast<long>(r);
    }
#endif
}

long send(Socket s, const uint8_t* p, size_t n) {
#if defined(_WIN32)
    return ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
#else
    for (;;) {
        // MSG_DONTWAIT keeps sends from waiting even after set_waiting_receives() has cleared
        // O_NONBLOCK. Fewer than `n` bytes may go out, so the caller must keep the rest.
        const ssize_t r = ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0 || errno != EINTR) return static_cast<long>(r);
    }
#endif
}

bool would_block() {
#if defined(_WIN32)
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    // Reads the thread's last error, so it must be asked right after the failed call, before
    // another one changes errno.
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

int poll(std::vector<PollEntry>& entries, int ms) {
#if defined(_WIN32)
    return ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), ms);
#else
    const int r = ::poll(entries.data(), entries.size(), ms);
    // An interrupted poll looks like one that ran out of time, so a result of 0 can come before
    // `ms` has passed.
    return r < 0 && errno == EINTR ? 0 : r;
#endif
}

std::string error_text() {
#if defined(_WIN32)
    char text[32];
    std::snprintf(text, sizeof text, "Winsock error %d", ::WSAGetLastError());
    return text;
#else
    return std::strerror(errno);
#endif
}

}  // namespace olmixsim::sock
