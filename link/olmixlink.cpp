// SPDX-License-Identifier: MIT
// The project's link library: hands out link handles for an address and
// carries libolmix's messages over them, to a simulated controller in this
// process or to a peer over TCP (framing in frame.h).
#include "olmix/olmixlink.h"

#include "core/status_names.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame.h"
#include "net.h"
#include "olmixsim/sim.h"

// The shared status names know the link statuses by these values.
static_assert(olmix::status::kLinkPending == OLMIX_LINK_PENDING &&
                  olmix::status::kLinkFirstFailure == OLMIX_LINK_UNKNOWN_HANDLE &&
                  olmix::status::kLinkLastFailure == OLMIX_LINK_NO_RESOURCES,
              "link statuses of core/status_names.h");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace frame = olmixlink::frame;
namespace net = olmixlink::net;

// Turns an address into a numbered link and moves request and reply messages over it.
// OlmixLinkOpen puts a SimLink or a TcpLink into a table under a fresh handle; LinkSend and
// LinkReceive look the handle up and call the link's send and receive. A send appends an entry to
// the link's queue, and a receive serves the oldest entry alone, so replies come out in sending
// order whatever order they arrive in. Each link has a mutex of its own, the table has another,
// and the trace output a third, which is taken last and held while no other is sought.
constexpr uint32_t kDefaultTimeoutMs = 3000;
// Counts the requests not yet collected by a receive, answered ones included.
constexpr size_t kMaxPending = 64;
// Longest wait inside one LinkReceive; the library polls again after it.
constexpr milliseconds kPollSlice{10};

// Low byte first on any host: bytes 0x08 0x03 give 0x0308, which is 776.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// ---- settings and trace ------------------------------------------------------

struct Settings {
    std::atomic<uint32_t> timeoutMs{kDefaultTimeoutMs};
    std::atomic<bool> trace{false};

    // Runs once, on the first use of settings(), so later changes to the environment go unnoticed.
    // A setter called first still wins, because its value is stored after this has run.
    Settings() {
        if (const char* t = std::getenv("OLMIX_LINK_TIMEOUT_MS")) {
            char* end = nullptr;
            const unsigned long ms = std::strtoul(t, &end, 10);
            // Accepts a value only if the whole text is a number that fits: "250" sets 250 ms,
            // while "250ms" stops at the m and an empty text has no digits, so both leave 3000.
            if (*t != '\0' && *end == '\0' && ms <= UINT32_MAX) timeoutMs = static_cast<uint32_t>(ms);
        }
        if (const char* t = std::getenv("OLMIX_LINK_TRACE")) trace = std::strcmp(t, "1") == 0;
    }
};

Settings& settings() {
    static Settings s;
    return s;
}

// Read afresh at each send and connect, so a new setting leaves the deadlines of waiting requests
// as they were.
milliseconds timeout() { return milliseconds(settings().timeoutMs.load()); }

std::mutex& trace_mutex() {
    static std::mutex m;
    return m;
}

void trace_line(uint32_t link, const std::string& what) {
    std::lock_guard lock(trace_mutex());
    std::fprintf(stderr, "olmixlink: link %u %s\n", link, what.c_str());
}

// Builds the whole text before taking the lock, so that the lines of one frame stay together and
// other threads wait only for the printing.
void trace_frame(uint32_t link, const char* what, const std::vector<uint8_t>& f) {
    const std::string prefix = "olmixlink: link " + std::to_string(link) + " ";
    const std::string text = frame::describe_frame(f.data(), f.size(), prefix + what + " ");
    std::lock_guard lock(trace_mutex());
    std::fputs(text.c_str(), stderr);
}

// ---- links -------------------------------------------------------------------

// One link: its requests wait in order of sending for their replies.
class Link {
public:
    explicit Link(uint32_t handle) : handle_(handle) {}
    virtual ~Link() = default;

    uint32_t handle() const { return handle_; }

    // Queues a request only once transmit has taken it, so a failed send leaves nothing for
    // receive to wait for.
    uint16_t send(const uint8_t* request) {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= kMaxPending) return OLMIX_LINK_TOO_MANY_PENDING;
        // The request announces its own size in the u16 at offset 2.
        const uint16_t n = get16(request + 2);
        Pending p;
        p.sequence = nextSequence_++;
        // The clock starts before the transmission, so the time spent writing counts against the
        // wait for the reply.
        p.deadline = Clock::now() + timeout();
        if (settings().trace) trace_frame(handle_, "sends", frame::make_frame(frame::kRequest, p.sequence, request, n));
        const uint16_t status = transmit(request, n, p);
        // A reply cannot slip past before the entry is queued: incoming frames are read only under
        // mutex_, from receive.
        if (status == 0) pending_.push_back(std::move(p));
        return status;
    }

    // The lock is held while await waits, so a send on this link from another thread may be held
    // up for a poll slice. Only a pending status leaves the request queued; each other outcome, a
    // refused reply included, uses it up.
    uint16_t receive(uint8_t* reply) {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return OLMIX_LINK_NOTHING_PENDING;
        const uint16_t status = await(pending_.front());
        if (status == OLMIX_LINK_PENDING) return status;
        // Leaves the queue before the outcome is handled, which is why a late reply to a timed-out
        // request no longer has an entry to be filed with.
        const Pending head = std::move(pending_.front());
        pending_.pop_front();
        if (status != 0) {
            if (settings().trace) trace_line(handle_, "request " + std::to_string(head.sequence) + " fails: " +
                                                          OlmixLinkStatusName(status));
            return status;
        }
        return deliver(head, reply);
    }

protected:
    // `answered` stands apart from `reply` because an answer may be empty. `polled` serves the
    // simulated link alone, and `deadline` is checked by the TCP link alone.
    struct Pending {
        uint32_t sequence = 0;
        Clock::time_point deadline;
        bool polled = false;
        bool answered = false;
        std::vector<uint8_t> reply;  // the reply from offset 2 on
    };

    // Sends one request; 0 when it has been taken.
    virtual uint16_t transmit(const uint8_t* request, uint16_t n, Pending& p) = 0;
    // 0 once `head` is answered, OLMIX_LINK_PENDING to be polled again, or
    // the failure that ends the request.
    virtual uint16_t await(Pending& head) = 0;

    // Skips answered entries, so a second reply with the same sequence number is dropped and does
    // not replace the first.
    Pending* find(uint32_t sequence) {
        for (Pending& p : pending_) {
            if (p.sequence == sequence && !p.answered) return &p;
        }
        return nullptr;
    }

    const uint32_t handle_;

private:
    uint16_t deliver(const Pending& head, uint8_t* reply) const {
        const size_t n = head.reply.size();
        uint16_t status = 0;
        switch (frame::place_reply(head.reply.data(), n, reply)) {
        case frame::Place::Placed: break;
        case frame::Place::Malformed: status = OLMIX_LINK_MALFORMED_FRAME; break;
        case frame::Place::TooLarge: status = OLMIX_LINK_REPLY_TOO_LARGE; break;
        }
        if (status != 0 && settings().trace) {
            // The stored reply starts at offset 2, hence 2 + n for the full size. The capacity can
            // still be read from the buffer because placing a reply leaves offsets 0 and 1 alone.
            trace_line(handle_, "reply " + std::to_string(head.sequence) + " refused: " + OlmixLinkStatusName(status) +
                                    " (" + std::to_string(2 + n) + " bytes, capacity " +
                                    std::to_string(get16(reply)) + ")");
        }
        return status;
    }

    std::mutex mutex_;
    std::deque<Pending> pending_;
    uint32_t nextSequence_ = 1;
};

// A simulated controller of the link's own, answering at once. The first poll
// of each request still answers "no reply yet", as a controller would.
class SimLink final : public Link {
public:
    using Link::Link;

private:
    uint16_t transmit(const uint8_t* request, uint16_t n, Pending& p) override {
        uint8_t out[olmixsim::kMaxReplySize];
        const size_t size = olmixsim::sim_handle(sim_, request, n, out, sizeof out);
        // Drops the first two bytes, the place of the caller's capacity, so that both kinds of
        // link store a reply from offset 2 on: 100 bytes become 98. A size below 2 leaves the
        // reply empty, and deliver passes it to place_reply to judge.
        if (size >= 2) p.reply.assign(out + 2, out + size);
        p.answered = true;
        if (settings().trace) {
            trace_frame(handle_, "receives",
                        frame::make_frame(frame::kReply, p.sequence, p.reply.data(),
                                          static_cast<uint16_t>(p.reply.size())));
        }
        return 0;
    }

    // Pending on the first call and 0 on the second. The deadline is not consulted, so a simulated
    // request does not time out.
    uint16_t await(Pending& head) override {
        if (head.polled) return 0;
        head.polled = true;
        return OLMIX_LINK_PENDING;
    }

    olmixsim::SimState sim_;
};

// Owns its socket and has no reader thread: replies are taken off the socket only while a receive
// runs await. Once fd_ is kNoSocket it stays so, and the link can only hand out replies already
// filed or report failures.
class TcpLink final : public Link {
public:
    TcpLink(uint32_t handle, net::Socket fd) : Link(handle), fd_(fd) {}
    ~TcpLink() override {
        if (fd_ != net::kNoSocket) net::close(fd_);
    }

private:
    uint16_t transmit(const uint8_t* request, uint16_t n, Pending& p) override {
        if (fd_ == net::kNoSocket) return take_failure();
        const frame::Write w =
            frame::write_all(fd_, frame::make_frame(frame::kRequest, p.sequence, request, n), p.deadline);
        if (w == frame::Write::Done) return 0;
        // After a write that did not finish, the peer may hold part of a frame and would take the
        // next one for its rest. The connection is therefore given up even on a time-out, which
        // this request reports while later ones find the link closed.
        disconnect(OLMIX_LINK_CLOSED);
        return w == frame::Write::TimedOut ? OLMIX_LINK_TIMEOUT : take_failure();
    }

    // Runs two rounds at most: pump, wait up to 10 ms for data, pump again, then ask to be polled
    // again. The order of the checks matters: an answer that has been filed counts even if the
    // connection has broken or the deadline has passed since. A time-out here ends only this
    // request and leaves the connection open.
    uint16_t await(Pending& head) override {
        for (int round = 0;; ++round) {
            pump();
            if (head.answered) return 0;
            if (fd_ == net::kNoSocket) return take_failure();
            const auto left = head.deadline - Clock::now();
            if (left <= Clock::duration::zero()) return OLMIX_LINK_TIMEOUT;
            if (round == 1) return OLMIX_LINK_PENDING;
            wait_readable(std::min<Clock::duration>(left, kPollSlice));
        }
    }

    // `d` is at most one poll slice.
    void wait_readable(Clock::duration d) {
        // Rounded up, since 0.4 ms cut to 0 would not wait at all.
        const auto ms = std::chrono::ceil<milliseconds>(std::max(d, Clock::duration::zero())).count();
        net::wait(fd_, false, static_cast<int>(ms));
    }

    // Reads what has arrived and files every whole reply frame with its
    // request. A reply whose request is no longer waiting (timed out) or was
    // never sent is dropped.
    void pump() {
        if (fd_ == net::kNoSocket) return;
        bool closed = false;
        uint8_t buf[4096];
        for (;;) {
            const long r = net::receive(fd_, buf, sizeof buf);
            if (r > 0) {
                inbox_.insert(inbox_.end(), buf, buf + r);
            } else if (r < 0 && net::interrupted()) {
                continue;
            } else {
                // A close is only noted here, because frames that came before it must still be
                // filed below; the disconnect follows at the end.
                closed = r == 0 || !net::would_block();
                break;
            }
        }
        const frame::Taken taken =
            frame::take_reply_frames(inbox_.data(), inbox_.size(), [this](const frame::ReplyFrame& f) {
                Pending* p = find(f.sequence);
                if (settings().trace) {
                    if (!p) trace_line(handle_, "drops reply " + std::to_string(f.sequence) + ": no request waits for it");
                    trace_frame(handle_, p ? "receives" : "drops",
                                std::vector<uint8_t>(f.frame, f.frame + frame::kHeaderSize + f.payloadLength));
                }
                if (p) {
                    p->reply.assign(f.payload, f.payload + f.payloadLength);
                    p->answered = true;
                }
            });
        if (taken.parse == frame::Parse::Malformed) {
            if (settings().trace) trace_line(handle_, "received a malformed frame");
            // Past a malformed frame there is no telling where the next one starts, so the stream
            // is abandoned.
            disconnect(OLMIX_LINK_MALFORMED_FRAME);
            return;
        }
        // Keeps the start of an incomplete frame for the next pump: with 150 bytes in the inbox
        // and 120 used, 30 stay.
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(taken.used));
        if (closed) disconnect(OLMIX_LINK_CLOSED);
    }

    void disconnect(uint16_t cause) {
        if (fd_ != net::kNoSocket) net::close(fd_);
        fd_ = net::kNoSocket;
        inbox_.clear();
        // The first cause stands; a later one does not overwrite it.
        if (failure_ == 0) failure_ = cause;
    }

    // The cause of the break goes to the first request that meets it; the
    // rest learn that the connection is closed.
    uint16_t take_failure() {
        // If a malformed frame breaks a link with three unanswered requests, the first receive
        // reports OLMIX_LINK_MALFORMED_FRAME and the next two OLMIX_LINK_CLOSED.
        const uint16_t s = failure_ != 0 ? failure_ : OLMIX_LINK_CLOSED;
        failure_ = OLMIX_LINK_CLOSED;
        return s;
    }

    net::Socket fd_;
    uint16_t failure_ = 0;
    std::vector<uint8_t> inbox_;
};

// ---- addresses -----------------------------------------------------------------

struct TcpAddress {
    std::string host, port;
};

// Fills `out` as it goes, so its contents count only when the result is true.
bool parse_tcp_address(const char* address, TcpAddress& out) {
    constexpr char kScheme[] = "tcp:";
    if (std::strncmp(address, kScheme, sizeof kScheme - 1) != 0) return false;
    const std::string rest = address + sizeof kScheme - 1;
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        out.host = rest.substr(0, colon);
        // A second colon outside brackets is refused, since an unbracketed IPv6 address leaves
        // open where the host ends and the port begins.
        if (out.host.find(':') != std::string::npos) return false;
    }
    out.port = rest.substr(colon + 1);
    // At most five characters, all of them digits, keep strtol from overflowing or accepting a
    // sign or a space; the range check then refuses 0 and 70000.
    if (out.host.empty() || out.port.empty() || out.port.size() > 5) return false;
    if (!std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const long port = std::strtol(out.port.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// A connected, non-blocking socket, or kNoSocket.
net::Socket connect_tcp(const TcpAddress& a) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found) != 0) return -1;
    // One deadline covers all the addresses found. It is set after the name lookup, whose time it
    // does not limit.
    const auto deadline = Clock::now() + timeout();
    net::Socket fd = net::kNoSocket;
    for (addrinfo* ai = found; ai && fd == net::kNoSocket; ai = ai->ai_next) {
        fd = net::open_stream(ai->ai_family, ai->ai_protocol, true);
        if (fd == net::kNoSocket) continue;
        bool connected = ::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0;
        if (!connected && net::connect_in_progress()) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
            // A socket also turns writable when its connect has failed, so net::connected must
            // confirm the outcome.
            connected = left > 0 && net::wait(fd, true, static_cast<int>(left)) > 0 && net::connected(fd);
        }
        if (!connected) {
            net::close(fd);
            fd = net::kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    if (fd != net::kNoSocket) net::set_no_delay(fd);
    return fd;
}

// ---- handles -------------------------------------------------------------------

struct Table {
    std::mutex mutex;
    // Shared ownership lets a call that has looked a link up finish on it after another thread has
    // closed the handle.
    std::unordered_map<uint32_t, std::shared_ptr<Link>> links;
    uint32_t next = 1;  // handles are not reused, so a stale one stays unknown
};

Table& table() {
    static Table t;
    return t;
}

std::shared_ptr<Link> lookup(uint32_t handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.links.find(handle);
    return it == t.links.end() ? nullptr : it->second;
}

// Takes the table's lock itself, so it must not be called with that lock held.
uint32_t reserve_handle() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Zero is skipped when the counter wraps, so it is never handed out as a handle.
    if (t.next == 0) t.next = 1;
    return t.next++;
}

// An exception must not cross the C interface, so each one, whatever its type, becomes
// OLMIX_LINK_NO_RESOURCES.
template <class Body>
uint16_t guarded(Body&& body) {
    try {
        return body();
    } catch (...) {
        return OLMIX_LINK_NO_RESOURCES;
    }
}

}  // namespace

extern "C" {

OLMIXLINK_API uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request) {
    return guarded([&]() -> uint16_t {
        const auto l = lookup(link);
        return l ? l->send(static_cast<const uint8_t*>(request)) : OLMIX_LINK_UNKNOWN_HANDLE;
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t /*expectedReplyCode*/) {
    // The library compares the reply code itself, and a reply of another
    // code is its to return: the link hands every reply over.
    return guarded([&]() -> uint16_t {
        const auto l = lookup(link);
        return l ? l->receive(static_cast<uint8_t*>(reply)) : OLMIX_LINK_UNKNOWN_HANDLE;
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpen(const char* address, LinkHandle* link) {
    return guarded([&]() -> uint16_t {
        if (!address || !link) return OLMIX_LINK_BAD_ADDRESS;
        std::shared_ptr<Link> l;
        TcpAddress tcp;
        if (std::strcmp(address, "sim") == 0) {
            l = std::make_shared<SimLink>(reserve_handle());
        } else if (parse_tcp_address(address, tcp)) {
            if (!net::start()) return OLMIX_LINK_NO_RESOURCES;
            const net::Socket fd = connect_tcp(tcp);
            if (fd == net::kNoSocket) return OLMIX_LINK_CONNECT_FAILED;
            // Until the TcpLink exists nothing owns the socket, so a failed allocation must close
            // it here.
            try {
                l = std::make_shared<TcpLink>(reserve_handle(), fd);
            } catch (...) {
                net::close(fd);
                throw;
            }
        } else {
            return OLMIX_LINK_BAD_ADDRESS;
        }
        Table& t = table();
        // Locked only now, after the name lookup and the connect, so a slow peer does not hold up
        // calls on other links.
        std::lock_guard lock(t.mutex);
        t.links.emplace(l->handle(), l);
        *link = l->handle();
        if (settings().trace) trace_line(*link, std::string("opened for ") + address);
        return 0;
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkClose(LinkHandle link) {
    return guarded([&]() -> uint16_t {
        std::shared_ptr<Link> l;  // released outside the table's lock
        Table& t = table();
        std::lock_guard lock(t.mutex);
        const auto it = t.links.find(link);
        if (it == t.links.end()) return OLMIX_LINK_UNKNOWN_HANDLE;
        // Moving the pointer out makes the link's destructor, which may close a socket, run after
        // the unlock: locals are destroyed in reverse order, the lock before `l`.
        l = std::move(it->second);
        t.links.erase(it);
        return 0;
    });
}

OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTimeout(uint32_t milliseconds) { settings().timeoutMs = milliseconds; }

OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTrace(int enabled) { settings().trace = enabled != 0; }

OLMIXLINK_API const char* OLMIX_CALL OlmixLinkStatusName(uint16_t status) {
    return olmix::status::link_status_name(status);
}

}  // extern "C"
