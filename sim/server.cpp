// SPDX-License-Identifier: MIT
#include "server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "frame_coding.h"
#include "olmixsim/sim.h"
#include "socket.h"

namespace olmixsim::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using sock::Wakeup;

constexpr size_t kInRoom = framing::kHeader + kLargestRequest;
constexpr size_t kLargestReplyFrame = framing::kHeader + kMaxReplySize - 2;
// Room for the replies to as many requests as a link lets wait at once.
constexpr size_t kOutRoom = 64 * kLargestReplyFrame;
// Enough of an over-long request to answer it: up to its request code.
constexpr size_t kOverlongKept = 5;
// Longest wait of an event loop that has nothing to wait for and no wakeup.
constexpr milliseconds kLongestWait{1000};
constexpr milliseconds kAcceptPause{100};
constexpr milliseconds kSweep{50};
// A wait with a time limit arms a timer in the kernel at every call, a cost
// a busy connection pays at every request. So a loop whose next deadline is
// further off than kNearDeadline waits with no limit, and the alarm thread,
// which looks every kAlarmPeriod, wakes it in time to wait out the rest with
// a limit.
constexpr milliseconds kAlarmPeriod{50};
constexpr milliseconds kNearDeadline{3 * kAlarmPeriod};
constexpr Clock::rep kAwake = std::numeric_limits<Clock::rep>::max();
// A loop left with one connection waits in its receive, as a thread of the
// connection's own would: a poll costs a system call per request more. The
// receive returns after kAlonePeriod at the latest, which bounds how late
// the loop notices a connection handed to it, or a time-out.
constexpr milliseconds kAlonePeriod{50};

std::mutex outputMutex;

void note(unsigned long client, const char* what) {
    std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "olmix-sim: client %lu %s\n", client, what);
}

struct Controller {
    explicit Controller(unsigned number) : state(number) {}
    SimState state;
    sock::Socket listener = sock::kNone;
};

struct Connection {
    sock::Socket fd;
    Controller* controller;
    unsigned long client;
    Clock::time_point heard;          // last byte received
    Clock::time_point partSince;      // first byte of the frame not yet whole
    Clock::time_point sendingSince;   // last progress of a reply waiting to go out
    Clock::time_point heldUntil;      // end of --delay-ms for the last reply
    bool incomplete = false;          // in[] ends inside a frame
    bool held = false;
    bool waitsInReceive = false;      // set_waiting_receives is on
    size_t inUsed = 0;
    size_t skip = 0;                  // payload bytes of an over-long request still to read past
    uint32_t overlongSequence = 0;
    uint8_t overlong[kOverlongKept] = {};
    size_t outSent = 0, outReleased = 0, outUsed = 0;
    unsigned long answered = 0;
    uint8_t in[kInRoom];
    uint8_t out[kOutRoom];
};

class Pool;

// One event loop over its own connections. Worker 0, on the main thread,
// also accepts, and hands each new connection to the worker with fewest.
// Each on cache lines of its own: the loops run on different cores.
class alignas(64) Worker {
public:
    explicit Worker(Pool& pool) : pool_(pool) {}
    void run();
    // Takes a connection over; false, and nothing taken, without memory.
    bool hand(std::unique_ptr<Connection>& c);
    Wakeup& wakeup() { return wakeup_; }
    // Called by the alarm thread: wakes the loop if it waits with no limit
    // and its next deadline is near.
    void alarm(Clock::time_point now);
    std::atomic<size_t> connections{0};  // served and handed over
    std::atomic<bool> serving{false};    // it has its thread
    std::atomic<bool> alone{false};      // waits in its one connection's receive

private:
    void accept_from(Controller& controller, Clock::time_point now);
    void take_handed();
    bool may_wait_alone() const;
    void wait_alone();
    // false: the connection is to be closed.
    bool leave_waiting_receives(Connection& c);
    bool serve(Connection& c, short events, Clock::time_point now);
    bool took(Connection& c, long got, Clock::time_point now);
    bool progress(Connection& c, Clock::time_point now);
    bool take_frames(Connection& c, Clock::time_point now);
    void answer(Connection& c, uint32_t sequence, const uint8_t* request, size_t n, Clock::time_point now);
    bool send_replies(Connection& c, Clock::time_point now);
    bool expired(const Connection& c, Clock::time_point now, const char*& why) const;
    // Whether time-outs are looked for now: when a wait ended with nothing,
    // and at least every kSweep, not at every event of a busy loop.
    bool sweep_due(bool waitedInVain, Clock::time_point now);
    // Closes connection k unless it is kept and, when `sweep`, not expired.
    void keep_or_drop(size_t k, bool keep, bool sweep, Clock::time_point now);
    Clock::time_point next_deadline(const Connection& c) const;
    void drop(size_t k, const char* why);

    Pool& pool_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<sock::PollEntry> entries_;
    sock::SpareDescriptor spare_;
    Clock::time_point acceptPausedUntil_{};
    Clock::time_point nextSweep_{};
    Wakeup wakeup_;
    std::mutex handedMutex_;
    std::vector<std::unique_ptr<Connection>> handed_;
    std::atomic<bool> mail_{false};
    // While the loop waits with no limit: its next deadline; else kAwake.
    std::atomic<Clock::rep> asleepUntil_{kAwake};
    bool aloneRefused_ = false;  // the system has no waiting receives
};

class Pool {
public:
    Pool(const Options& o, std::deque<Controller>& controllers) : options(o), controllers(controllers) {}
    const Options& options;
    std::deque<Controller>& controllers;
    std::deque<Worker> workers;
    std::atomic<unsigned long> connections{0};
    std::atomic<unsigned long> clients{0};
    std::atomic<bool> alarmRunning{false};

    // On a tie, one that polls before one that waits in a receive (it sees
    // the new connection at once), and a worker other than the first, which
    // also accepts.
    Worker& least_busy() {
        const auto rank = [](const Worker& w) {
            return 2 * w.connections.load(std::memory_order_relaxed) + (w.alone.load(std::memory_order_relaxed) ? 1 : 0);
        };
        Worker* least = &workers.front();
        for (Worker& w : workers) {
            if (w.serving.load(std::memory_order_relaxed) && rank(w) <= rank(*least)) least = &w;
        }
        return *least;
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

void Worker::alarm(Clock::time_point now) {
    const Clock::rep until = asleepUntil_.load();
    if (until != kAwake && Clock::time_point(Clock::duration(until)) - now <= kNearDeadline) wakeup_.signal();
}

bool Worker::hand(std::unique_ptr<Connection>& c) {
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
        } catch (const std::bad_alloc&) {
            sock::close(c->fd);
            note(c->client, "refused: no memory left");
            c.reset();
            --connections;
            --pool_.connections;
        }
    }
    handed_.clear();
}

void Worker::accept_from(Controller& controller, Clock::time_point now) {
    if (now < acceptPausedUntil_) return;
    for (int k = 0; k < 64; ++k) {
        sock::Socket fd = sock::kNone;
        const sock::Accepted got = sock::accept(controller.listener, fd);
        if (got == sock::Accepted::NoneWaiting) return;
        const unsigned long client = ++pool_.clients;
        if (got != sock::Accepted::Socket) {
            const bool refused = got == sock::Accepted::OutOfDescriptors && spare_.refuse_one(controller.listener);
            note(client, refused ? "refused: no descriptor left" : "not accepted: no descriptor or buffer left");
            if (!refused) acceptPausedUntil_ = now + kAcceptPause;
            return;
        }
        if (pool_.connections.fetch_add(1) >= pool_.options.maxConnections) {
            --pool_.connections;
            sock::close(fd);
            note(client, "refused: too many connections");
            continue;
        }
        std::unique_ptr<Connection> c(new (std::nothrow) Connection);
        // The greeting goes out with the first bytes of a fresh socket, whose
        // buffer takes it whole.
        uint8_t greeting[framing::kGreeting];
        framing::write_greeting(greeting);
        if (sock::send(fd, greeting, sizeof greeting) != static_cast<long>(sizeof greeting)) {
            --pool_.connections;
            sock::close(fd);
            note(client, "gone before its greeting");
            continue;
        }
        if (c) {
            c->fd = fd;
            c->controller = &controller;
            c->client = client;
            c->heard = now;
        }
        if (!c || !pool_.least_busy().hand(c)) {
            --pool_.connections;
            sock::close(fd);
            note(client, "refused: no memory left");
            continue;
        }
        note(client, "connected");
    }
}

void Worker::drop(size_t k, const char* why) {
    Connection& c = *connections_[k];
    if (c.waitsInReceive) alone = false;
    sock::close(c.fd);
    note(c.client, why);
    connections_[k] = std::move(connections_.back());
    connections_.pop_back();
    --connections;
    --pool_.connections;
}

bool Worker::expired(const Connection& c, Clock::time_point now, const char*& why) const {
    const milliseconds frame{pool_.options.frameTimeoutMs};
    if (c.incomplete && now - c.partSince >= frame) {
        why = "dropped: a frame not finished in time";
    } else if (c.outSent < c.outReleased && now - c.sendingSince >= frame) {
        why = "dropped: does not take its replies";
    } else if (!c.incomplete && !c.held && c.outUsed == 0 &&
               now - c.heard >= milliseconds(pool_.options.idleTimeoutMs)) {
        why = "dropped: silent for too long";
    } else {
        return false;
    }
    return true;
}

Clock::time_point Worker::next_deadline(const Connection& c) const {
    const milliseconds frame{pool_.options.frameTimeoutMs};
    Clock::time_point next = c.heard + milliseconds(pool_.options.idleTimeoutMs);
    if (c.incomplete) next = std::min(next, c.partSince + frame);
    if (c.outSent < c.outReleased) next = std::min(next, c.sendingSince + frame);
    if (c.held) next = std::min(next, c.heldUntil);
    return next;
}

void Worker::answer(Connection& c, uint32_t sequence, const uint8_t* request, size_t n, Clock::time_point now) {
    if (kOutRoom - c.outUsed < kLargestReplyFrame) {  // move what waits to the front
        std::memmove(c.out, c.out + c.outSent, c.outUsed - c.outSent);
        c.outUsed -= c.outSent;
        c.outReleased -= c.outSent;
        c.outSent = 0;
    }
    uint8_t* frame = c.out + c.outUsed;
    // The reply's capacity field would lie at frame[8..10): the header's
    // payload length takes its place, so the reply is never copied.
    const size_t size = sim_handle(c.controller->state, request, n, frame + framing::kHeader - 2, kMaxReplySize);
    framing::write_reply_head(frame, sequence, static_cast<uint16_t>(size - 2));
    c.outUsed += framing::kHeader + size - 2;
    ++c.answered;
    if (pool_.options.trace) {
        const std::string text = framing::describe(frame, framing::kHeader + size - 2,
                                                   "olmix-sim: client " + std::to_string(c.client) + " sends ");
        std::lock_guard lock(outputMutex);
        std::fputs(text.c_str(), stderr);
    }
    if (c.outSent == c.outReleased) c.sendingSince = now;
    if (pool_.options.delayMs != 0) {
        c.held = true;
        c.heldUntil = now + milliseconds(pool_.options.delayMs);
    } else {
        c.outReleased = c.outUsed;
    }
}

// Answers every whole frame in c.in, in order, while there is room for the
// replies; keeps the start of an unfinished one.
bool Worker::take_frames(Connection& c, Clock::time_point now) {
    size_t at = 0;
    bool incomplete = false;
    while (!c.held) {
        const uint8_t* p = c.in + at;
        const size_t n = c.inUsed - at;
        if (c.skip > 0) {
            const size_t skipped = std::min(n, c.skip);
            at += skipped;
            c.skip -= skipped;
            if (c.skip > 0) {
                incomplete = true;
                break;
            }
            if (kOutRoom - (c.outUsed - c.outSent) < kLargestReplyFrame) break;
            answer(c, c.overlongSequence, c.overlong, kOverlongKept, now);
            continue;
        }
        framing::RequestHead head{};
        const framing::Head h = framing::read_request_head(p, n, head);
        if (h == framing::Head::Malformed) {
            note(c.client, "sent a malformed frame");
            return false;
        }
        const size_t whole = framing::kHeader + head.payloadLength;
        if (h == framing::Head::Receive) {  // receive arguments: of no use to the controller
            if (head.payloadLength > kLargestRequest) {
                note(c.client, "sent a malformed frame");
                return false;
            }
            if (n < whole) {
                incomplete = true;
                break;
            }
            at += whole;
            continue;
        }
        if (h == framing::Head::Incomplete || (head.payloadLength > kLargestRequest && n < framing::kHeader + kOverlongKept) ||
            (head.payloadLength <= kLargestRequest && n < whole)) {
            incomplete = n > 0;
            break;
        }
        if (pool_.options.dropAfter != 0 && c.answered >= pool_.options.dropAfter) {
            note(c.client, "dropped (--drop-after)");
            return false;
        }
        if (pool_.options.trace) {
            const std::string text = framing::describe(p, std::min(n, whole),
                                                       "olmix-sim: client " + std::to_string(c.client) + " receives ");
            std::lock_guard lock(outputMutex);
            std::fputs(text.c_str(), stderr);
        }
        if (head.payloadLength > kLargestRequest) {
            c.overlongSequence = head.sequence;
            std::memcpy(c.overlong, p + framing::kHeader, kOverlongKept);
            c.skip = head.payloadLength;
            at += framing::kHeader;
            continue;
        }
        if (kOutRoom - (c.outUsed - c.outSent) < kLargestReplyFrame) break;
        answer(c, head.sequence, p + framing::kHeader, head.payloadLength, now);
        at += whole;
    }
    if (at > 0) {
        std::memmove(c.in, c.in + at, c.inUsed - at);
        c.inUsed -= at;
    }
    if (incomplete && !c.incomplete) c.partSince = c.heard;
    c.incomplete = incomplete;
    return true;
}

bool Worker::send_replies(Connection& c, Clock::time_point now) {
    if (c.held && now >= c.heldUntil) {
        c.held = false;
        c.outReleased = c.outUsed;
    }
    if (c.outSent < c.outReleased) {
        const long sent = sock::send(c.fd, c.out + c.outSent, c.outReleased - c.outSent);
        if (sent < 0 && !sock::would_block()) return false;
        if (sent > 0) {
            c.outSent += static_cast<size_t>(sent);
            c.sendingSince = now;
        }
    }
    if (c.outSent == c.outUsed) c.outSent = c.outReleased = c.outUsed = 0;
    return true;
}

bool Worker::serve(Connection& c, short events, Clock::time_point now) {
    if (events & sock::kBroken) return false;
    if ((events & sock::kReadable) && c.inUsed < kInRoom &&
        !took(c, sock::receive(c.fd, c.in + c.inUsed, kInRoom - c.inUsed), now)) {
        return false;
    }
    return progress(c, now);
}

bool Worker::took(Connection& c, long got, Clock::time_point now) {
    if (got == 0) return false;
    if (got < 0) return sock::would_block();
    c.inUsed += static_cast<size_t>(got);
    c.heard = now;
    return true;
}

bool Worker::progress(Connection& c, Clock::time_point now) {
    // Replies sent make room for more; stop when a round moves nothing.
    for (int round = 0; round < 4; ++round) {
        const size_t before = c.inUsed + c.outUsed + c.outSent;
        if (!take_frames(c, now) || !send_replies(c, now)) return false;
        if (c.inUsed + c.outUsed + c.outSent == before) break;
    }
    return true;
}

bool Worker::may_wait_alone() const {
    if (aloneRefused_ || this == &pool_.workers.front() || connections_.size() != 1 || mail_.load()) return false;
    const Connection& c = *connections_.front();
    return !c.held && c.outSent == c.outReleased && c.inUsed < kInRoom;
}

void Worker::wait_alone() {
    Connection& c = *connections_.front();
    if (!c.waitsInReceive) {
        if (!sock::set_waiting_receives(c.fd, true, static_cast<int>(kAlonePeriod.count()))) {
            aloneRefused_ = true;
            return;
        }
        c.waitsInReceive = true;
        alone = true;
    }
    const long got = sock::receive(c.fd, c.in + c.inUsed, kInRoom - c.inUsed);
    const Clock::time_point now = Clock::now();
    bool keep = false;
    try {
        keep = took(c, got, now) && (got < 0 || progress(c, now));
    } catch (const std::exception&) {
        // no memory for the controller's answer: this connection only
    }
    keep_or_drop(0, keep, sweep_due(got < 0, now), now);
}

bool Worker::sweep_due(bool waitedInVain, Clock::time_point now) {
    const bool due = waitedInVain || now >= nextSweep_;
    if (due) nextSweep_ = now + kSweep;
    return due;
}

void Worker::keep_or_drop(size_t k, bool keep, bool sweep, Clock::time_point now) {
    const char* why = "gone";
    if (keep && (!sweep || !expired(*connections_[k], now, why))) return;
    drop(k, why);
}

bool Worker::leave_waiting_receives(Connection& c) {
    if (!c.waitsInReceive) return true;
    c.waitsInReceive = false;
    alone = false;
    return sock::set_waiting_receives(c.fd, false, 0);
}

void Worker::run() {
    const size_t listeners = pool_.controllers.size();
    const bool acceptor = this == &pool_.workers.front();
    if (acceptor) spare_.reserve();
    for (;;) {
        take_handed();
        if (may_wait_alone()) {
            wait_alone();
            continue;
        }
        for (size_t k = connections_.size(); k-- > 0;) {
            if (!leave_waiting_receives(*connections_[k])) drop(k, "dropped: its socket could not be made non-blocking again");
        }
        const Clock::time_point now = Clock::now();
        const bool accepting = acceptor && now >= acceptPausedUntil_;
        Clock::time_point deadline = acceptor && !accepting ? acceptPausedUntil_ : Clock::time_point::max();
        // Connections first, then the listeners while this worker accepts.
        entries_.clear();
        for (const auto& c : connections_) {
            short want = 0;
            if (c->inUsed < kInRoom && !c->held) want |= sock::kReadable;
            if (c->outSent < c->outReleased) want |= sock::kWritable;
            entries_.push_back({c->fd, want, 0});
            deadline = std::min(deadline, next_deadline(*c));
        }
        const size_t polled = connections_.size();
        const bool woken = wakeup_.socket() != sock::kNone;
        if (woken) entries_.push_back({wakeup_.socket(), sock::kReadable, 0});
        const size_t firstListener = entries_.size();
        if (accepting) {
            for (const Controller& controller : pool_.controllers) entries_.push_back({controller.listener, sock::kReadable, 0});
        }
        const bool unlimited = woken && pool_.alarmRunning.load(std::memory_order_relaxed) &&
                               deadline - now > kNearDeadline;
        const auto wait = std::clamp<long long>(std::chrono::ceil<milliseconds>(deadline - now).count(), 0,
                                                kLongestWait.count());
        if (entries_.empty()) {
            std::this_thread::sleep_for(milliseconds(wait));
            continue;
        }
        // The alarm thread reads the deadline after it is set, so it wakes a
        // wait that starts after its look as well as one under way.
        if (unlimited) asleepUntil_.store(deadline.time_since_epoch().count());
        const int ready = sock::poll(entries_, unlimited ? -1 : static_cast<int>(wait));
        if (unlimited) asleepUntil_.store(kAwake);
        if (ready < 0) {
            std::this_thread::sleep_for(milliseconds(10));
            continue;
        }
        const Clock::time_point later = Clock::now();
        const bool sweep = sweep_due(ready == 0, later);
        for (size_t k = polled; k-- > 0;) {
            Connection& c = *connections_[k];
            const short events = entries_[k].revents;
            const bool due = c.held && later >= c.heldUntil;
            if (events == 0 && !due && !sweep) continue;
            bool keep = true;
            try {
                if (events != 0 || due) keep = serve(c, events, later);
            } catch (const std::exception&) {
                keep = false;  // no memory for the controller's answer: this connection only
            }
            keep_or_drop(k, keep, sweep, later);
        }
        if (woken && (entries_[polled].revents & sock::kReadable)) wakeup_.drain();
        for (size_t k = 0; accepting && k < listeners; ++k) {
            if (entries_[firstListener + k].revents & sock::kReadable) accept_from(pool_.controllers[k], later);
        }
    }
}

}  // namespace

int run(const Options& options) {
    if (!sock::start()) {
        std::fprintf(stderr, "olmix-sim: no sockets: %s\n", sock::error_text().c_str());
        return 1;
    }
    static std::deque<Controller> controllers;
    const unsigned long firstPort = std::stoul(options.port);
    std::string lines;
    for (unsigned number = 0; number < options.controllers; ++number) {
        const std::string port = firstPort == 0 ? "0" : std::to_string(firstPort + number);
        std::string shown;
        const sock::Socket listener =
            firstPort + number > 65535 ? sock::kNone : sock::listen_on(options.bind, port, kBacklog, shown);
        if (listener == sock::kNone) {
            std::fprintf(stderr, "olmix-sim: cannot listen on %s port %s: %s\n", options.bind.c_str(), port.c_str(),
                         sock::error_text().c_str());
            return 1;
        }
        Controller& c = controllers.emplace_back(number);
        c.listener = listener;
        c.state.onRecord = [number](const Record& r) {
            const std::string text = describe(r);
            std::lock_guard lock(outputMutex);
            if (number == 0) {
                std::printf("record %s\n", text.c_str());
            } else {
                std::printf("record controller=%u %s\n", number, text.c_str());
            }
            std::fflush(stdout);
        };
        lines += "listening on " + shown + "\n";
    }
    // Every controller's line in one write, so that a reader that has the
    // first one has them all.
    {
        std::lock_guard lock(outputMutex);
        std::fputs(lines.c_str(), stdout);
        std::fflush(stdout);
    }
    static Pool pool(options, controllers);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned long wanted = options.threads != 0 ? options.threads : std::min(cores, 16u);
    for (unsigned long k = 0; k < wanted; ++k) pool.workers.emplace_back(pool);
    // The main thread serves too; the first worker's wakeup is for alarms.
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
        std::fprintf(stderr, "olmix-sim: serving with %zu of %zu threads: no more could be started\n", started,
                     pool.workers.size());
    }
    pool.workers[0].run();
    return 0;
}

}  // namespace olmixsim::server
