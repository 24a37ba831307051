// SPDX-License-Identifier: MIT
#include "frame_server.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "connection.h"

// After socket.h, whose winsock2.h is to come before windows.h.
#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace olmixsim::server {

namespace {

namespace net = olmixnet;
using std::chrono::milliseconds;

// Longest wait of an event loop that has nothing to wait for and no wakeup.
constexpr milliseconds kLongestWait{1000};
constexpr milliseconds kAcceptPause{100};
// Longest time a new client is held while a connection is closed for it;
// a worker answers within its lone receive's period unless the machine is
// loaded. Meanwhile the acceptor accepts no other.
constexpr milliseconds kRoomWait{500};
constexpr milliseconds kSweep{50};
// A wait with a time limit arms a timer in the kernel at every call, a cost
// a busy connection pays at every request. So a loop whose next deadline is
// further off than kNearDeadline waits with no limit, and the alarm thread,
// which looks every kAlarmPeriod, wakes it in time to wait out the rest with
// a limit.
constexpr milliseconds kAlarmPeriod{50};
constexpr milliseconds kNearDeadline{3 * kAlarmPeriod};
constexpr Clock::rep kAwake = std::numeric_limits<Clock::rep>::max();
constexpr Clock::rep kNoneSilent = std::numeric_limits<Clock::rep>::max();
constexpr int kNoAnswer = 0, kRoomMade = 1, kNoRoom = 2;
// A loop left with one connection waits in its receive, as a thread of the
// connection's own would: a poll costs a system call per request more. The
// receive returns after kAlonePeriod at the latest, which bounds how late
// the loop notices a connection handed to it, or a time-out.
constexpr milliseconds kAlonePeriod{50};
// Kernel buffers of each connection, ample for the replies of 64 waiting
// requests: a client that sends and never reads fills them soon and is seen
// stalled, instead of having megabytes of the system's memory queued for it.
constexpr int kSocketBuffers = 64 * 1024;

class Pool;

// Takes new clients in, on the first worker's loop: accepts each one and
// hands it to the worker with fewest connections. A client that finds no
// room (the cap reached, or no descriptor left but the spare one) is held
// while the connection silent longest past the floor is closed for it, or
// refused at once when there is none.
class Admission {
public:
    explicit Admission(Pool& pool) : pool_(pool) {}
    bool accepting(Clock::time_point now) const { return now >= pausedUntil_; }
    Clock::time_point paused_until() const { return pausedUntil_; }
    void accept_from(size_t listener, Clock::time_point now);
    // A worker closed a connection for the held client, or found none to close.
    void room_made(bool closed, Clock::time_point now);
    // Refuses a held client whose room did not come in time.
    void give_up(Clock::time_point now);
    bool holding() const { return held_.fd != net::kNoSocket; }

private:
    struct Held {
        net::Socket fd = net::kNoSocket;
        size_t listener = 0;
        unsigned long client = 0;
        bool spare = false;  // accepted with the spare descriptor
    };
    void refuse(const Held& h);
    void admit(net::Socket fd, size_t listener, unsigned long client, Clock::time_point now);

    Pool& pool_;
    net::SpareDescriptor spare_;
    Held held_;
    Clock::time_point pausedUntil_{};
};

// One event loop over its own connections. Worker 0, on the calling thread,
// also accepts. Each on cache lines of its own: the loops run on different
// cores.
class alignas(64) Worker {
public:
    explicit Worker(Pool& pool) : pool_(pool) {}
    [[noreturn]] void run();
    // Takes a connection over; false, and nothing taken, without memory.
    bool hand(std::unique_ptr<Connection>& c);
    net::Wakeup& wakeup() { return wakeup_; }
    // Called by the alarm thread: wakes the loop if it waits with no limit
    // and its next deadline is near.
    void alarm(Clock::time_point now);
    // When its connection silent longest was last heard, as far as it knew
    // at its last look (kNoneSilent: none is).
    Clock::rep silent_since() const { return silentSince_.load(std::memory_order_relaxed); }
    // Asks the loop to close its connection silent longest for a new client.
    void ask_to_evict();
    std::atomic<size_t> connections{0};  // served and handed over
    std::atomic<bool> serving{false};    // it has its thread
    std::atomic<bool> alone{false};      // waits in its one connection's receive

private:
    // ---- the loop
    void poll_once();
    // Fills entries_; the loop's next deadline.
    Clock::time_point gather(bool accepting);
    void take_handed();
    bool serve(Connection& c, short events, Clock::time_point now);
    // ---- a lone connection, waited for in its receive
    bool may_wait_alone() const;
    void wait_alone();
    // false: the connection is to be closed.
    bool leave_waiting_receives(Connection& c);
    // ---- time-outs and closing
    // Whether time-outs are looked for now: when a wait ended with nothing,
    // and at least every kSweep, not at every event of a busy loop.
    bool sweep_due(bool waitedInVain, Clock::time_point now);
    // Closes connection k unless it is kept and, when `sweep`, not expired.
    void keep_or_drop(size_t k, bool keep, bool sweep, Clock::time_point now);
    void drop(size_t k, const char* why);
    void publish_silence();
    void evict_longest_silent(Clock::time_point now);

    Pool& pool_;
    std::unique_ptr<Admission> admission_;  // worker 0's
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<net::PollEntry> entries_;
    Clock::time_point nextSweep_{};
    net::Wakeup wakeup_;
    std::mutex handedMutex_;
    std::vector<std::unique_ptr<Connection>> handed_;
    std::atomic<bool> mail_{false};
    std::atomic<bool> evict_{false};
    std::atomic<Clock::rep> silentSince_{kNoneSilent};
    // While the loop waits with no limit: its next deadline; else kAwake.
    std::atomic<Clock::rep> asleepUntil_{kAwake};
    bool aloneRefused_ = false;  // the system has no waiting receives
};

class Pool {
public:
    Pool(const ServeOptions& o, const std::vector<net::Socket>& l, Backend b) : options(o), listeners(l), backend(b) {}
    const ServeOptions& options;
    const std::vector<net::Socket>& listeners;
    const Backend backend;
    std::deque<Worker> workers;
    std::atomic<unsigned long> connections{0};
    std::atomic<unsigned long> clients{0};
    std::atomic<bool> alarmRunning{false};
    // For worker 0's admission: whether a connection was closed for a new
    // client (kRoomMade) or none could be (kNoRoom); kNoAnswer while unsaid.
    std::atomic<int> roomAnswer{kNoAnswer};

    // On a tie, one that polls before one that waits in a receive (it sees
    // the new connection at once), and a worker other than the first, which
    // also accepts.
    Worker& least_busy() {
        const auto rank = [](const Worker& w) {
            return 2 * w.connections.load(std::memory_order_relaxed) +
                   (w.alone.load(std::memory_order_relaxed) ? 1 : 0);
        };
        Worker* least = &workers.front();
        for (Worker& w : workers) {
            if (w.serving.load(std::memory_order_relaxed) && rank(w) <= rank(*least)) least = &w;
        }
        return *least;
    }

    // Asks the worker whose connection has been silent longest, for the
    // floor at least, to close it; false when no connection has.
    bool make_room(Clock::time_point now) {
        const Clock::rep floor = (now - milliseconds(options.evictAfterMs)).time_since_epoch().count();
        Worker* oldest = nullptr;
        for (Worker& w : workers) {
            if (w.serving.load(std::memory_order_relaxed) && w.silent_since() <= floor &&
                (!oldest || w.silent_since() < oldest->silent_since())) {
                oldest = &w;
            }
        }
        if (oldest) oldest->ask_to_evict();
        return oldest != nullptr;
    }

    void room_made(bool closed) {
        roomAnswer = closed ? kRoomMade : kNoRoom;
        workers.front().wakeup().signal();
    }

    [[noreturn]] void sound_alarms() {
        for (;;) {
            std::this_thread::sleep_for(kAlarmPeriod);
            const Clock::time_point now = Clock::now();
            for (Worker& w : workers) {
                if (w.serving.load(std::memory_order_relaxed)) w.alarm(now);
            }
        }
    }
};

// ---- admission -------------------------------------------------------------

void Admission::accept_from(size_t listener, Clock::time_point now) {
    if (now < pausedUntil_) return;
    spare_.reserve();  // again, once the one it took is free
    for (int k = 0; k < 64; ++k) {
        Held h{net::kNoSocket, listener, 0, false};
        net::Accepted got = net::accept(pool_.listeners[listener], h.fd);
        if (got == net::Accepted::OutOfDescriptors) {
            got = spare_.take_one(pool_.listeners[listener], h.fd);
            h.spare = got == net::Accepted::Socket;
        }
        if (got == net::Accepted::NoneWaiting) return;
        h.client = ++pool_.clients;
        if (got != net::Accepted::Socket) {
            note(h.client, "not accepted: no descriptor or buffer left");
            pausedUntil_ = now + kAcceptPause;
            return;
        }
        if (h.spare || pool_.connections.load() >= pool_.options.maxConnections) {
            if (pool_.make_room(now)) {
                held_ = h;
                pausedUntil_ = now + kRoomWait;
                return;
            }
            refuse(h);
            if (h.spare) return;
            continue;
        }
        admit(h.fd, listener, h.client, now);
    }
}

void Admission::room_made(bool closed, Clock::time_point now) {
    if (held_.fd == net::kNoSocket) return;
    // A worker that found no connection to close told of its silence
    // afresh: another may have one.
    if (!closed && pool_.make_room(now)) return;
    if (closed) {
        admit(held_.fd, held_.listener, held_.client, now);
    } else {
        refuse(held_);
    }
    held_ = Held{};
    pausedUntil_ = {};
}

void Admission::give_up(Clock::time_point now) {
    if (held_.fd == net::kNoSocket || now < pausedUntil_) return;
    refuse(held_);
    held_ = Held{};
}

void Admission::refuse(const Held& h) {
    net::close(h.fd);
    note(h.client, h.spare ? "refused: no descriptor left" : "refused: too many connections");
    if (h.spare) spare_.reserve();
}

void Admission::admit(net::Socket fd, size_t listener, unsigned long client, Clock::time_point now) {
    if (pool_.connections.fetch_add(1) >= pool_.options.maxConnections) {
        --pool_.connections;
        net::close(fd);
        note(client, "refused: too many connections");
        return;
    }
    net::set_buffers(fd, kSocketBuffers);
    std::unique_ptr<Connection> c(new (std::nothrow) Connection);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const bool known = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
    const Backend& backend = pool_.backend;
    if (c) {
        c->fd = fd;
        c->listener = listener;
        c->client = client;
        c->options = &pool_.options;
        c->backend = &backend;
        c->heard = now;
        try {
            c->peerName = known ? net::describe_address(reinterpret_cast<const sockaddr*>(&peer), peerLength) : "?";
        } catch (const std::bad_alloc&) {
            c.reset();
        }
        if (c && pool_.options.tls) {
            c->tls = pool_.options.tls->open(fd);
            c->handshaking = true;
            if (!c->tls) c.reset();
        }
    }
    const LaterCalls* later = backend.later;
    if (c && later &&
        (!known || !later->admit(backend.context, listener, reinterpret_cast<const sockaddr*>(&peer), *c))) {
        later->closing(backend.context, listener, *c);
        --pool_.connections;
        net::close(fd);
        note(client, "refused: its address may not connect");
        return;
    }
    // The greeting goes out with the first bytes of a fresh socket, whose
    // buffer takes it whole; inside TLS, once the handshake is done.
    uint8_t greeting[framing::kGreeting];
    framing::write_greeting(greeting);
    const bool greeted =
        c && (c->tls || net::send(fd, greeting, sizeof greeting) == static_cast<long>(sizeof greeting));
    if (!c || !greeted || !pool_.least_busy().hand(c)) {
        if (c && later) later->closing(backend.context, listener, *c);
        --pool_.connections;
        net::close(fd);
        note(client, !c || greeted ? "refused: no memory left" : "gone before its greeting");
        return;
    }
    note(client, "connected");
}

// ---- a worker's connections ------------------------------------------------

void Worker::alarm(Clock::time_point now) {
    const Clock::rep until = asleepUntil_.load();
    if (until != kAwake && Clock::time_point(Clock::duration(until)) - now <= kNearDeadline) wakeup_.signal();
}

bool Worker::hand(std::unique_ptr<Connection>& c) {
    c->wake = &wakeup_;
    {
        std::lock_guard lock(handedMutex_);
        try {
            handed_.push_back(std::move(c));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    ++connections;
    mail_ = true;
    if (this != &pool_.workers.front()) wakeup_.signal();
    return true;
}

void Worker::take_handed() {
    // Read first: an exchange writes its cache line at every turn of the loop.
    if (!mail_.load(std::memory_order_relaxed) || !mail_.exchange(false)) return;
    std::lock_guard lock(handedMutex_);
    for (auto& c : handed_) {
        try {
            connections_.push_back(std::move(c));
            const Clock::rep heard = connections_.back()->heard.time_since_epoch().count();
            if (heard < silent_since()) silentSince_.store(heard, std::memory_order_relaxed);
        } catch (const std::bad_alloc&) {
            if (pool_.backend.later) pool_.backend.later->closing(pool_.backend.context, c->listener, *c);
            net::close(c->fd);
            note(c->client, "refused: no memory left");
            c.reset();
            --connections;
            --pool_.connections;
        }
    }
    handed_.clear();
}

bool Worker::serve(Connection& c, short events, Clock::time_point now) {
    if (c.handshaking) {
        // First, so that a client that sent an alert and closed is noted with its reason.
        if (!c.shake_hands() || (events & net::kBroken)) return false;
        if (c.handshaking) return true;
        events |= net::kReadable;  // the client's first request may have come with its last handshake bytes
    }
    if (events & net::kBroken) return false;
    const bool readable = (events & net::kReadable) || (c.tlsWantsWrite && (events & net::kWritable));
    if ((readable || c.has_buffered()) && c.requests.room_left() > 0 && !c.took(c.receive(), now)) return false;
    return c.progress(now);
}

bool Worker::may_wait_alone() const {
    if (aloneRefused_ || this == &pool_.workers.front() || connections_.size() != 1 || mail_.load()) return false;
    const Connection& c = *connections_.front();
    // An outcome from the backend wakes the loop through its wakeup, which
    // a receive does not watch; TLS may hold received bytes that a waiting
    // receive of the socket would not see.
    return !c.held && c.outSent == c.outReleased && c.requests.room_left() > 0 && c.later == 0 && !c.tls;
}

void Worker::wait_alone() {
    Connection& c = *connections_.front();
    if (!c.waitsInReceive) {
        if (!net::set_timed_receives(c.fd, static_cast<int>(kAlonePeriod.count()))) {
            aloneRefused_ = true;
            // Still non-blocking, as it was.
            return;
        }
        c.waitsInReceive = true;
        alone = true;
    }
    const long got = c.receive();
    const Clock::time_point now = Clock::now();
    bool keep = false;
    try {
        keep = c.took(got, now) && (got < 0 || c.progress(now));
    } catch (const std::exception&) {
        // no memory for the controller's answer: this connection only
    }
    const bool sweep = sweep_due(got < 0, now);
    keep_or_drop(0, keep, sweep, now);
    if (sweep) publish_silence();
}

bool Worker::leave_waiting_receives(Connection& c) {
    if (!c.waitsInReceive) return true;
    c.waitsInReceive = false;
    alone = false;
    return net::set_nonblocking(c.fd);
}

bool Worker::sweep_due(bool waitedInVain, Clock::time_point now) {
    const bool due = waitedInVain || now >= nextSweep_;
    if (due) nextSweep_ = now + kSweep;
    return due;
}

void Worker::keep_or_drop(size_t k, bool keep, bool sweep, Clock::time_point now) {
    const char* why = "gone";
    if (keep && (!sweep || !(why = connections_[k]->expired(now)))) return;
    drop(k, why);
}

void Worker::drop(size_t k, const char* why) {
    Connection& c = *connections_[k];
    if (c.waitsInReceive) alone = false;
    if (pool_.backend.later) pool_.backend.later->closing(pool_.backend.context, c.listener, c);
    net::close(c.fd);
    note(c.client, why);
    connections_[k] = std::move(connections_.back());
    connections_.pop_back();
    --connections;
    --pool_.connections;
}

void Worker::publish_silence() {
    Clock::rep oldest = kNoneSilent;
    for (const auto& c : connections_) {
        if (c->silent()) oldest = std::min(oldest, c->heard.time_since_epoch().count());
    }
    silentSince_.store(oldest, std::memory_order_relaxed);
}

void Worker::ask_to_evict() {
    evict_ = true;
    if (this != &pool_.workers.front()) wakeup_.signal();
}

void Worker::evict_longest_silent(Clock::time_point now) {
    size_t oldest = connections_.size();
    for (size_t k = 0; k < connections_.size(); ++k) {
        const Connection& c = *connections_[k];
        if (c.silent() && (oldest == connections_.size() || c.heard < connections_[oldest]->heard)) oldest = k;
    }
    // Looked at again here, where the connections are: one may have spoken
    // since the worker last told of its silence.
    const bool closed =
        oldest < connections_.size() && now - connections_[oldest]->heard >= milliseconds(pool_.options.evictAfterMs);
    if (closed) drop(oldest, "closed: silent longest, for a new client");
    publish_silence();
    pool_.room_made(closed);
}

// ---- the loop --------------------------------------------------------------

Clock::time_point Worker::gather(bool accepting) {
    Clock::time_point deadline = admission_ && !accepting ? admission_->paused_until() : Clock::time_point::max();
    // Connections first, then the wakeup, then the listeners while this
    // worker accepts.
    entries_.clear();
    for (const auto& c : connections_) {
        short want = 0;
        if (c->wants_to_read()) want |= net::kReadable;
        if (c->wants_to_send()) want |= net::kWritable;
        entries_.push_back({c->fd, want, 0});
        deadline = std::min(deadline, c->has_buffered() ? Clock::time_point{} : c->next_deadline());
    }
    if (wakeup_.socket() != net::kNoSocket) entries_.push_back({wakeup_.socket(), net::kReadable, 0});
    if (accepting) {
        for (const net::Socket listener : pool_.listeners) entries_.push_back({listener, net::kReadable, 0});
    }
    return deadline;
}

void Worker::poll_once() {
    const Clock::time_point now = Clock::now();
    const bool accepting = admission_ && admission_->accepting(now);
    const Clock::time_point deadline = gather(accepting);
    const size_t polled = connections_.size();
    const bool woken = wakeup_.socket() != net::kNoSocket;
    const bool unlimited =
        woken && pool_.alarmRunning.load(std::memory_order_relaxed) && deadline - now > kNearDeadline;
    const auto wait =
        std::clamp<long long>(std::chrono::ceil<milliseconds>(deadline - now).count(), 0, kLongestWait.count());
    if (entries_.empty()) {
        std::this_thread::sleep_for(milliseconds(wait));
        return;
    }
    // The alarm thread reads the deadline after it is set, so it wakes a
    // wait that starts after its look as well as one under way.
    if (unlimited) asleepUntil_.store(deadline.time_since_epoch().count());
    const int ready = net::poll(entries_.data(), entries_.size(), unlimited ? -1 : static_cast<int>(wait));
    if (unlimited) asleepUntil_.store(kAwake);
    if (ready < 0) {
        std::this_thread::sleep_for(milliseconds(10));
        return;
    }
    // Drained before the connections are looked at: an outcome that a
    // backend hands over after its connection's look signals again, for the
    // next poll, instead of being drained unseen.
    if (woken && (entries_[polled].revents & net::kReadable)) wakeup_.drain();
    const Clock::time_point later = Clock::now();
    const bool sweep = sweep_due(ready == 0, later);
    for (size_t k = polled; k-- > 0;) {
        Connection& c = *connections_[k];
        const short events = entries_[k].revents;
        const bool due = c.release_due(later) || c.has_mail();
        const bool buffered = c.has_buffered();
        if (events == 0 && !due && !sweep && !buffered) continue;
        bool keep = true;
        try {
            if (events != 0 || due || buffered) keep = serve(c, events, later);
        } catch (const std::exception&) {
            keep = false;  // no memory for the controller's answer: this connection only
        }
        keep_or_drop(k, keep, sweep, later);
    }
    if (sweep) publish_silence();
    const size_t firstListener = polled + (woken ? 1 : 0);
    for (size_t k = 0; accepting && k < pool_.listeners.size(); ++k) {
        if (entries_[firstListener + k].revents & net::kReadable) admission_->accept_from(k, later);
    }
}

void Worker::run() {
    if (this == &pool_.workers.front()) admission_ = std::make_unique<Admission>(pool_);
    for (;;) {
        take_handed();
        if (evict_.load(std::memory_order_relaxed) && evict_.exchange(false)) evict_longest_silent(Clock::now());
        if (admission_ && (admission_->holding() || pool_.roomAnswer.load(std::memory_order_relaxed) != kNoAnswer)) {
            const Clock::time_point now = Clock::now();
            const int answer = pool_.roomAnswer.exchange(kNoAnswer);
            if (answer != kNoAnswer) admission_->room_made(answer == kRoomMade, now);
            admission_->give_up(now);
        }
        if (may_wait_alone()) {
            wait_alone();
            continue;
        }
        for (size_t k = connections_.size(); k-- > 0;) {
            if (!leave_waiting_receives(*connections_[k]))
                drop(k, "dropped: its socket could not be made non-blocking again");
        }
        poll_once();
    }
}

// The cores that this process may run on.
unsigned usable_cores() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

bool may_listen(const ServeOptions& options, const std::string& bind, bool insecurePlaintext, const char* program) {
    if (options.tls || net::loopback_only(bind)) return true;
    if (!insecurePlaintext) {
        std::fprintf(stderr,
                     "%s: refuses to listen on an address that other hosts reach without TLS (--tls-cert and "
                     "--tls-key); --insecure-plaintext allows it\n",
                     program);
        return false;
    }
    std::fprintf(stderr,
                 "%s: warning: listening without TLS on an address that other hosts reach (--insecure-plaintext): "
                 "anyone on the network can read and change what it serves\n",
                 program);
    return true;
}

void serve(const ServeOptions& options, const std::vector<net::Socket>& listeners, Backend backend) {
    set_program(options.program);
    static Pool pool(options, listeners, backend);
    const unsigned long wanted = options.threads != 0 ? options.threads : std::min(usable_cores(), 16u);
    for (unsigned long k = 0; k < wanted; ++k) pool.workers.emplace_back(pool);
    // The calling thread serves too; the first worker's wakeup is for alarms
    // and for the room made for a new client.
    pool.workers[0].serving = true;
    const bool alarms = pool.workers[0].wakeup().open();
    size_t started = 1;
    for (size_t k = 1; k < pool.workers.size(); ++k) {
        if (!pool.workers[k].wakeup().open()) break;
        pool.workers[k].serving = true;
        try {
            std::thread(&Worker::run, &pool.workers[k]).detach();
            ++started;
        } catch (const std::system_error&) {
            pool.workers[k].serving = false;
            break;
        }
    }
    if (alarms) {
        // Without the alarm thread every loop waits with a limit, as before.
        try {
            std::thread(&Pool::sound_alarms, &pool).detach();
            pool.alarmRunning = true;
        } catch (const std::system_error&) {
        }
    }
    if (started < pool.workers.size()) {
        std::fprintf(stderr, "%s: serving with %zu of %zu threads: no more could be started\n", options.program,
                     started, pool.workers.size());
    }
    pool.workers[0].run();
}

}  // namespace olmixsim::server
