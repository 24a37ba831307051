// SPDX-License-Identifier: MIT
#include "olmixnet/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace olmixnet {

namespace {

// Wraps Winsock and POSIX sockets and leaves a failure's code where the platform keeps it, so
// would_block, connect_in_progress and error_text must be asked before another call overwrites it.
// Clients go through connect_stream, which starts a non-blocking connect and waits for its end;
// servers go from listen_on through poll to accept, with SpareDescriptor for a full descriptor
// table and Wakeup to end a poll early. Both then use receive, send and send_two on the connected
// socket. On Windows start must come first.
void set_no_delay(Socket s) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

#if !defined(_WIN32)
// The call made again while a signal interrupts it.
template <class Call>
auto again_if_interrupted(Call call) {
    for (;;) {
        const auto r = call();
        // Only EINTR repeats the call; any other failure, EAGAIN included, goes back with errno as
        // the call left it.
        if (r >= 0 || errno != EINTR) return r;
    }
}
#endif

}  // namespace

bool start() {
#if defined(_WIN32)
    // A static is initialised once, also when threads race to it, so a failed start is remembered
    // too and not tried again.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

bool set_nonblocking(Socket s) {
#if defined(_WIN32)
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
#else
    // F_SETFL replaces the whole set of flags, so the present ones are read first and kept.
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

Socket open_stream(int family, int protocol, bool nonblocking) {
#if defined(_WIN32)
    const Socket s = ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != kNoSocket && nonblocking && !set_nonblocking(s)) {
        ::closesocket(s);
        return kNoSocket;
    }
    return s;
#else
    // The flags are set as the socket is made: with a separate call after it, another thread could
    // fork and exec in between and the child would inherit the descriptor.
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
#endif
}

// ---- clients ---------------------------------------------------------------

bool connect_in_progress() {
#if defined(_WIN32)
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EINPROGRESS;
#endif
}

// A connect that failed also makes the socket writable, so readiness alone proves nothing.
// SO_ERROR holds 0 after success and the error otherwise; reading it clears it.
bool connected(Socket s) {
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0;
}

Connect connect_stream(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline,
                       Socket& out) {
    using namespace std::chrono;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return Connect::NotResolved;
    Socket fd = kNoSocket;
    // Ends at the first address that connects. A socket that failed is closed before the next one
    // opens, so at most one is held.
    for (addrinfo* ai = found; ai && fd == kNoSocket; ai = ai->ai_next) {
        fd = open_stream(ai->ai_family, ai->ai_protocol, true);
        if (fd == kNoSocket) continue;
        bool done = ::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0;
        if (!done && connect_in_progress()) {
            // The deadline is shared by all addresses: one that never answers can use it up, and
            // those after it get 1 ms each. Rounding up keeps the wait from ending before the
            // deadline, so 2.3 ms left gives 3. The upper bound, an hour, keeps the cast to int in
            // range.
            const auto left = std::max<long long>(1, ceil<milliseconds>(deadline - steady_clock::now()).count());
            done = wait(fd, true, static_cast<int>(std::min<long long>(left, 3600000))) > 0 && connected(fd);
        }
        if (!done) {
            close(fd);
            fd = kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    if (fd == kNoSocket) return Connect::Failed;
    set_no_delay(fd);
    out = fd;
    return Connect::Connected;
}

bool set_timed_receives([[maybe_unused]] Socket s, [[maybe_unused]] int ms) {
#if defined(_WIN32)
    // A timed-out receive may leave a Winsock socket in no defined state.
    return false;
#else
    // Split into seconds and microseconds: 2500 ms becomes 2 and 500000. A limit of 0 would mean
    // no limit at all.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    const int flags = ::fcntl(s, F_GETFL);
    // Blocking mode comes last, so that a failure before it cannot leave a socket that blocks
    // without a time limit.
    return flags >= 0 && ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0;
#endif
}

// ---- servers ---------------------------------------------------------------

Socket listen_on(const std::string& host, const std::string& port, int backlog, std::string& shown) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNoSocket;
    Socket fd = kNoSocket;
    // Only the first address that can be bound gets a listener, also when the name resolves to
    // several.
    for (addrinfo* ai = found; ai && fd == kNoSocket; ai = ai->ai_next) {
        fd = open_stream(ai->ai_family, ai->ai_protocol, true);
        if (fd == kNoSocket) continue;
#if !defined(_WIN32)
        // The port may be taken again while old connections linger. Windows
        // allows that by itself, and its SO_REUSEADDR would let others take it.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
        if (::bind(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0 || ::listen(fd, backlog) != 0) {
            close(fd);
            fd = kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    if (fd == kNoSocket) return kNoSocket;
    // Asked of the socket, not taken from the arguments: for port "0" the system picks the number,
    // and the storage type has room for either family.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    shown = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0
                ? describe_address(reinterpret_cast<const sockaddr*>(&bound), len)
                : "?:?";
    return fd;
}

namespace {

bool is_loopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        return a[0] == 127;
    }
    if (sa->sa_family != AF_INET6) return false;
    const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a, loopback, 16) == 0 || (std::memcmp(a, mapped, 12) == 0 && a[12] == 127);
}

}  // namespace

bool loopback_only(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0) return false;
    bool all = found != nullptr;
    // One address outside loopback makes the answer false for good, since listen_on might bind
    // that one.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) all = all && is_loopback(ai->ai_addr);
    ::freeaddrinfo(found);
    return all;
}

std::string describe_address(const sockaddr* a, socklen_t length) {
    char name[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
    ::getnameinfo(a, length, name, sizeof name, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    // Holds the longest host and service with the two brackets and the colon, so nothing is cut
    // off.
    char text[NI_MAXHOST + NI_MAXSERV + 4];
    std::snprintf(text, sizeof text, a->sa_family == AF_INET6 ? "[%s]:%s" : "%s:%s", name, service);
    return text;
}

Accepted accept(Socket listener, Socket& fd) {
#if defined(_WIN32)
    const Socket s = ::accept(listener, nullptr, nullptr);
    if (s == kNoSocket) {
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
    if (s == kNoSocket) {
        const int e = errno;
        // ECONNABORTED and EPROTO tell of a connection that died before it was accepted. The
        // listener itself still works, so the caller can simply poll again.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) {
            return Accepted::NoneWaiting;
        }
        // A full system-wide table (ENFILE) and a lack of memory are shortages that may pass, like
        // the process's own limit, so they are kept apart from a broken listener.
        return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ? Accepted::OutOfDescriptors
                                                                         : Accepted::Failed;
    }
#endif
    set_no_delay(s);
    fd = s;
    return Accepted::Socket;
}

void set_buffers(Socket s, int bytes) {
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

#if defined(_WIN32)
SpareDescriptor::~SpareDescriptor() = default;
void SpareDescriptor::reserve() {}
Accepted SpareDescriptor::take_one(Socket, Socket&) { return Accepted::OutOfDescriptors; }
#else
void SpareDescriptor::reserve() {
    // Does nothing while a spare is held, so it can be called again and again; if the open fails,
    // fd_ stays -1 and the next call tries anew.
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
SpareDescriptor::~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}
Accepted SpareDescriptor::take_one(Socket listener, Socket& fd) {
    if (fd_ < 0) return Accepted::OutOfDescriptors;
    ::close(fd_);
    // Closing the spare frees the one slot that accept needs. Marked as gone at once, so that
    // neither reserve nor the destructor takes the old number for an open descriptor.
    fd_ = -1;
    const Accepted got = accept(listener, fd);
    // Nothing took the freed slot here, so the spare is claimed back at once. After a success the
    // new connection occupies it.
    if (got != Accepted::Socket) reserve();
    return got;
}
#endif

Wakeup::~Wakeup() {
    if (fd_ != kNoSocket) close(fd_);
}

bool Wakeup::open() {
#if defined(_WIN32)
    fd_ = ::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
    if (fd_ == kNoSocket) return false;
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address_;
    // The port is still 0 at bind, which makes the system choose one; getsockname then writes it
    // into address_, where signal sends. Hence this order.
    if (!set_nonblocking(fd_) || ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0) {
        close(fd_);
        fd_ = kNoSocket;
        return false;
    }
    return true;
}

void Wakeup::signal() {
    // The socket sends to itself and the byte's value is never read. A byte lost to a full buffer
    // does no harm, as those already waiting keep the socket readable.
    const char one = 1;
    ::sendto(fd_, &one, 1, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
}

void Wakeup::drain() {
    char scratch[64];
    // Each signal is a datagram of its own, so each pass takes one. The loop ends when the
    // non-blocking socket has none left; several signals before one drain thus make a single wake.
    while (::recv(fd_, scratch, sizeof scratch, 0) > 0) {
    }
}

int poll(PollEntry* entries, size_t n, int ms) {
#if defined(_WIN32)
    return ::WSAPoll(entries, static_cast<ULONG>(n), ms);
#else
    const int r = ::poll(entries, n, ms);
    // An interrupted poll is not made again, as that would start the full time anew; the caller's
    // loop goes round instead.
    return r < 0 && errno == EINTR ? 0 : r;
#endif
}

void shutdown(Socket s) {
#if defined(_WIN32)
    ::shutdown(s, SD_BOTH);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread just got.
void close(Socket s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

// ---- both ------------------------------------------------------------------

long receive(Socket s, void* p, size_t n) {
#if defined(_WIN32)
    return ::recv(s, static_cast<char*>(p), static_cast<int>(n), 0);
#else
    // Unlike send, this passes no MSG_DONTWAIT, or the waiting that set_timed_receives arranges
    // would not take place.
    return static_cast<long>(again_if_interrupted([&] { return ::recv(s, p, n, 0); }));
#endif
}

long send(Socket s, const void* p, size_t n) {
#if defined(_WIN32)
    return ::send(s, static_cast<const char*>(p), static_cast<int>(n), 0);
#else
    // MSG_DONTWAIT is needed because set_timed_receives makes the whole socket blocking, sends
    // too. With MSG_NOSIGNAL a connection the peer closed gives EPIPE.
    return static_cast<long>(again_if_interrupted([&] { return ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT); }));
#endif
}

long send_two(Socket s, const void* p1, size_t n1, const void* p2, size_t n2) {
#if defined(_WIN32)
    WSABUF pieces[2];
    pieces[0].len = static_cast<ULONG>(n1);
    pieces[0].buf = const_cast<char*>(static_cast<const char*>(p1));
    pieces[1].len = static_cast<ULONG>(n2);
    pieces[1].buf = const_cast<char*>(static_cast<const char*>(p2));
    DWORD sent = 0;
    return ::WSASend(s, pieces, 2, &sent, 0, nullptr, nullptr) == 0 ? static_cast<long>(sent) : -1;
#else
    // The casts are needed as iovec has no const form; sending only reads the bytes. The result
    // may end inside either piece: with n1 = 4 and n2 = 100, a result of 50 means 46 bytes of the
    // second went out.
    iovec pieces[2] = {{const_cast<void*>(p1), n1}, {const_cast<void*>(p2), n2}};
    msghdr m{};
    m.msg_iov = pieces;
    m.msg_iovlen = 2;
    return static_cast<long>(again_if_interrupted([&] { return ::sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT); }));
#endif
}

bool would_block() {
#if defined(_WIN32)
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

int wait(Socket s, bool writable, int ms) {
#if defined(_WIN32)
    // select, not WSAPoll: WSAPoll may never report a connect that failed.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // Winsock reports a failed connect in the third set, not among the writable ones, so a wait
    // for writing watches both.
    if (writable) FD_SET(s, &failed);
    timeval t{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, writable ? nullptr : &ready, writable ? &ready : nullptr, writable ? &failed : nullptr, &t);
#else
    pollfd entry{s, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
    // Qualified because pollfd is a global type, through which a plain poll would also find the
    // system's function. An error or hang-up counts as ready, so a refused connect ends the wait.
    return olmixnet::poll(&entry, size_t{1}, ms);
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

}  // namespace olmixnet
