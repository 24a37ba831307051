// SPDX-License-Identifier: MIT
#include "poller.h"

#include <cerrno>
#include <chrono>
#include <iterator>
#include <new>
#include <thread>

#if defined(__linux__)
#include <sys/epoll.h>
#include <unistd.h>
#elif !defined(_WIN32)
#include <poll.h>
#endif

namespace olmixsim::sock {

#if defined(__linux__)

namespace {

// Level-triggered, as poll: a socket stays ready until it is served.
uint32_t epoll_events(short events) {
    // Errors and hang-ups need no bit here, since epoll reports them unasked. A socket watched for
    // nothing can therefore still wake a wait.
    return ((events & kReadable) ? EPOLLIN : 0u) | ((events & kWritable) ? EPOLLOUT : 0u);
}

short poll_events(uint32_t events) {
    short e = 0;
    if (events & EPOLLIN) e |= kReadable;
    if (events & EPOLLOUT) e |= kWritable;
    if (events & (EPOLLERR | EPOLLHUP)) e |= kBroken;
    return e;
}

}  // namespace

Poller::~Poller() {
    // Closes the epoll set only; the watched sockets stay open and belong to the caller.
    if (fd_ >= 0) ::close(fd_);
}

bool Poller::open() {
    // A second call keeps the set already open, along with its sockets.
    if (fd_ < 0) fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
}

bool Poller::add(Socket s, void* key, short events) {
    epoll_event e{};
    e.events = epoll_events(events);
    // The kernel hands this pointer back with each event, so what it points to must outlive the
    // watch.
    e.data.ptr = key;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, s, &e) == 0;
}

void Poller::change(Socket s, void* key, short events) {
    epoll_event e{};
    e.events = epoll_events(events);
    // A modification replaces the stored key together with the events, so the key has to be given
    // again.
    e.data.ptr = key;
    ::epoll_ctl(fd_, EPOLL_CTL_MOD, s, &e);
}

void Poller::remove(Socket s) {
    ::epoll_ctl(fd_, EPOLL_CTL_DEL, s, nullptr);
}

int Poller::wait(std::vector<Event>& ready, int ms) {
    ready.clear();
    epoll_event events[kMostEvents];
    const int n = ::epoll_wait(fd_, events, static_cast<int>(std::size(events)), ms);
    // A signal counts as an empty wait, not as a failure.
    if (n < 0) return errno == EINTR ? 0 : n;
    // With 100 sockets ready, 64 are reported now; the rest are still ready at the next call.
    for (int k = 0; k < n; ++k) ready.push_back({events[k].data.ptr, poll_events(events[k].events)});
    return n;
}

#else

Poller::~Poller() = default;

bool Poller::open() { return true; }

// `entries_` and `keys_` run in parallel: index k in both means the same socket.
bool Poller::add(Socket s, void* key, short events) {
    try {
        entries_.push_back({s, events, 0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        keys_.push_back(key);
    } catch (const std::bad_alloc&) {
        // Takes the entry back when its key finds no memory, or the two lists would differ in
        // length.
        entries_.pop_back();
        return false;
    }
    return true;
}

void Poller::change(Socket s, void*, short events) {
    for (PollEntry& e : entries_) {
        if (e.fd == s) e.events = events;
    }
}

void Poller::remove(Socket s) {
    for (size_t k = 0; k < entries_.size(); ++k) {
        if (entries_[k].fd != s) continue;
        // The last element fills the gap in both lists alike, which avoids shifting the rest but
        // changes their order.
        entries_[k] = entries_.back();
        entries_.pop_back();
        keys_[k] = keys_.back();
        keys_.pop_back();
        return;
    }
}

int Poller::wait(std::vector<Event>& ready, int ms) {
    ready.clear();
    // WSAPoll fails on an empty list, so the wait is spent sleeping.
    if (entries_.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    for (PollEntry& e : entries_) e.revents = 0;
#if defined(_WIN32)
    const int n = ::WSAPoll(entries_.data(), static_cast<ULONG>(entries_.size()), ms);
#else
    int n = ::poll(entries_.data(), entries_.size(), ms);
    if (n < 0 && errno == EINTR) n = 0;
#endif
    if (n <= 0) return n;
    for (size_t k = 0; k < entries_.size(); ++k) {
        if (entries_[k].revents != 0) ready.push_back({keys_[k], entries_[k].revents});
    }
    return static_cast<int>(ready.size());
}

#endif

}  // namespace olmixsim::sock
