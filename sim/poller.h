// SPDX-License-Identifier: MIT
// Waits for events on many sockets at once. Each socket is watched for what
// it was last set to, until removed: on Linux an epoll set, which the kernel
// keeps between waits, so that a wait costs the same for few sockets as for
// many; elsewhere one poll call (WSAPoll on Windows) over a list kept the
// same way.
#pragma once

#include <cstddef>
#include <vector>

#include "socket.h"

namespace olmixsim::sock {

class Poller {
public:
    // What woke a wait: the key given with the socket, and its events
    // (kReadable, kWritable, kBroken).
    struct Event {
        void* key;
        short events;
    };

    // Most events that one wait reports on Linux; the others wait for the next.
    static constexpr size_t kMostEvents = 64;

    Poller() = default;
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // False when the system has no poller left to give.
    bool open();
    // Watches `s` for `events` (kReadable, kWritable or both, or none);
    // false when it cannot.
    bool add(Socket s, void* key, short events);
    // Watches `s`, already added with `key`, for `events` from now on.
    void change(Socket s, void* key, short events);
    // Stops watching `s`, before it is closed.
    void remove(Socket s);
    // Waits at most `ms` milliseconds for events and puts them in `ready`
    // (emptied first): how many, 0 at the end of the wait or when a signal
    // cut it short, below 0 on failure.
    int wait(std::vector<Event>& ready, int ms);

private:
#if defined(__linux__)
    int fd_ = -1;
#else
    std::vector<PollEntry> entries_;
    std::vector<void*> keys_;
#endif
};

}  // namespace olmixsim::sock
