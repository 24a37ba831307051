// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/mqtt_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace olmix::collect {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Publishes retained messages from a background thread. publish() checks a message and puts it in
// backlog_; run() picks a broker and session() drives the connection, where send_backlog() moves
// messages into unacked_ until on_publish() sees them acknowledged. After a loss,
// restore_retained() returns the unacknowledged ones to the backlog of the next session. The
// queues, counters and stop flag are shared under mutex_, while connack_ belongs to the network
// thread. The library's loop calls must be made without mutex_, since on_publish() locks it.
// reach_broker() is a separate one-off connect that uses none of this state.
constexpr int kQos = 1;
constexpr auto kFirstPause = 1s;
constexpr auto kLongestPause = 30s;
constexpr auto kConnackWait = 10s;
// Messages handed to the library and not yet acknowledged, at most.
constexpr size_t kWindow = 1000;
constexpr size_t kLongestPayload = 268435455;  // the protocol's limit

void library_init() {
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

std::string where(const BrokerUrl& b) { return b.host + ":" + std::to_string(b.port); }

std::string reason(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

// Topic plus payload: a 20-byte topic with a 100-byte payload counts 120. Whatever enters or
// leaves backlog_ must change backlogBytes_ by this same measure, or the limit drifts.
size_t size_of(const std::string& topic, const std::string& payload) { return topic.size() + payload.size(); }

// A client with the settings' credentials and TLS.
mosquitto* make_client(const Mqtt& s, bool tls, const std::string& id, void* self) {
    // `true` asks for a clean session, so the broker keeps nothing between connects and resending
    // is left to MqttClient's own queues. `self` comes back as the callbacks' user pointer.
    mosquitto* m = mosquitto_new(id.c_str(), true, self);
    if (!m) throw std::runtime_error("cannot make an MQTT client");
    // Nothing owns the raw pointer yet, so a failure has to free it before throwing.
    const auto fail = [m](const std::string& what) {
        mosquitto_destroy(m);
        throw std::runtime_error(what);
    };
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!s.username.empty() &&
        mosquitto_username_pw_set(m, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        fail("cannot set the MQTT user name");
    }
    // A CA file switches TLS on even when the url does not ask for it; without one, the system's
    // certificate directory is used.
    if (tls || !s.caFile.empty()) {
        const char* caFile = s.caFile.empty() ? nullptr : s.caFile.c_str();
        const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
        const int rc = mosquitto_tls_set(m, caFile, caPath, s.certFile.empty() ? nullptr : s.certFile.c_str(),
                                         s.keyFile.empty() ? nullptr : s.keyFile.c_str(), nullptr);
        if (rc == MOSQ_ERR_NOT_SUPPORTED) fail("this libmosquitto offers no TLS");
        if (rc != MOSQ_ERR_SUCCESS) fail(std::string("TLS: ") + mosquitto_strerror(rc));
    }
    return m;
}

std::vector<BrokerUrl> parse_all(const std::vector<std::string>& urls) {
    std::vector<BrokerUrl> brokers;
    for (const std::string& u : urls) brokers.push_back(parse_broker_url(u));
    // new_client() takes front() and run() divides by the list's size, so the list must not be
    // empty.
    if (brokers.empty()) throw std::runtime_error("no broker url");
    return brokers;
}

}  // namespace

MqttClient::MqttClient(const Mqtt& s, const std::string& id, std::string stateTopic, size_t backlogBytes, Owner owners)
    : settings_(s),
      brokers_(parse_all(s.urls)),
      clientId_(id),
      stateTopic_(std::move(stateTopic)),
      limit_(backlogBytes),
      dropped_(owners, 0),
      refused_(owners, 0) {
    library_init();
    mosquitto_destroy(new_client());  // TLS files and credentials are checked here, before anything runs
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the MQTT wake pipe");
    // Started last, because run() uses the pipe and the queues at once, and because a throw above
    // must not leave a running thread behind.
    thread_ = std::thread([this] { run(); });
}

MqttClient::~MqttClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread waits in one of two places: the condition variable ends pause(), the pipe byte
    // ends poll() in session(). After finish() it is already joined and only the descriptors
    // remain to be closed.
    stopWake_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

mosquitto* MqttClient::new_client() {
    mosquitto* m = make_client(settings_, brokers_.front().tls, clientId_, this);
    // Set before the connect, as the will travels in the CONNECT packet. The length leaves out the
    // terminating zero: 8 - 1 = 7 bytes.
    mosquitto_will_set(m, stateTopic_.c_str(), sizeof kOffline - 1, kOffline, kQos, true);
    mosquitto_max_inflight_messages_set(m, 0);  // the window is kept here
    mosquitto_connect_callback_set(m, &MqttClient::on_connect);
    mosquitto_publish_callback_set(m, &MqttClient::on_publish);
    return m;
}

std::string reach_broker(const Mqtt& s, const BrokerUrl& url, const std::string& clientId) {
    library_init();
    // Written by the connect callback through the user pointer: -1 while there is no answer, 0
    // when accepted, above 0 when refused.
    int connack = -1;
    mosquitto* m = make_client(s, url.tls, clientId, &connack);
    struct Destroy {
        mosquitto* m;
        ~Destroy() { mosquitto_destroy(m); }
    } destroy{m};
    mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) { *static_cast<int*>(self) = rc; });
    if (const int rc = mosquitto_connect(m, url.host.c_str(), url.port, static_cast<int>(s.keepaliveS)); rc != 0) {
        return "cannot connect: " + reason(rc);
    }
    const auto by = Steady::now() + kConnackWait;
    while (connack < 0 && Steady::now() < by) {
        if (const int rc = mosquitto_loop(m, 100, 1); rc != MOSQ_ERR_SUCCESS) return "ended the connect: " + reason(rc);
    }
    if (connack < 0) return "no answer to the connect";
    if (connack > 0) return std::string("refused the session: ") + mosquitto_connack_string(connack);
    mosquitto_disconnect(m);
    return "";
}

void MqttClient::publish(const std::string& topic, const std::string& payload, Owner owner) {
    Message message{topic, payload, owner};
    if (topic.empty() || mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
        refuse(message, "not a topic that MQTT allows");
        return;
    }
    if (payload.size() > kLongestPayload) {
        refuse(message, "payload longer than MQTT allows");
        return;
    }
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // Kept after the message is acknowledged or dropped, one entry per topic, so that
        // restore_retained() can send it again. It is a copy, because `message` is moved into the
        // backlog below.
        latest_[topic] = message;
        // Only the change from empty to filled needs a wake-up: with messages already waiting, the
        // thread has been woken before or is held back by a full window, which acknowledgements
        // reopen.
        first = backlog_.empty();
        backlogBytes_ += size_of(topic, payload);
        backlog_.push_back(std::move(message));
        while (backlogBytes_ > limit_ && backlog_.size() > 1) drop_oldest();
    }
    if (first) wake();
}

// The caller holds mutex_ and leaves at least one message, so a message that alone exceeds the
// limit still stays queued. `m` refers into the deque and is invalid after the pop.
void MqttClient::drop_oldest() {
    const Message& m = backlog_.front();
    ++dropped_[m.owner];
    backlogBytes_ -= size_of(m.topic, m.payload);
    dropLog_("the broker's backlog is full (" + std::to_string(limit_) + " bytes): dropped the oldest message, " +
             m.topic);
    backlog_.pop_front();
}

void MqttClient::refuse(const Message& m, const char* why) {
    {
        std::lock_guard lock(mutex_);
        ++refused_[m.owner];
    }
    refuseLog_("cannot publish " + m.topic + ": " + why);
}

MqttClient::Counts MqttClient::counts() const {
    std::lock_guard lock(mutex_);
    return Counts{dropped_, refused_, connects_, losses_, backlogBytes_};
}

bool MqttClient::flushed() const {
    std::lock_guard lock(mutex_);
    // A message is in exactly one of three places until acknowledged. Without inHand_, a batch
    // taken from the backlog but not yet sent would look like nothing left to do.
    return backlog_.empty() && unacked_.empty() && inHand_ == 0;
}

void MqttClient::finish(Steady::time_point deadline) {
    while (!flushed() && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopWake_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
}

void MqttClient::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &byte, 1);  // a full pipe wakes as well
}

bool MqttClient::pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    // True when the whole pause has passed, false when stopping. The predicate also catches a stop
    // set before the wait began.
    return !stopWake_.wait_for(lock, pause, [&] { return stopping_; });
}

void MqttClient::run() {
    std::chrono::milliseconds pauseTime = kFirstPause;
    size_t next = 0;
    for (;;) {
        bool reached = false;
        for (size_t i = 0; i < brokers_.size(); ++i) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            // With three brokers and a session lost on number 1, `next` becomes 2 and the round
            // tries 2, 0, 1. A round that reaches none leaves `next` as it was.
            const size_t at = (next + i) % brokers_.size();
            if (session(brokers_[at])) {
                // Lost: the next node first, at once.
                reached = true;
                next = (at + 1) % brokers_.size();
                pauseTime = kFirstPause;
                break;
            }
        }
        if (reached) continue;
        std::string tried;
        for (const BrokerUrl& b : brokers_) tried += (tried.empty() ? "" : ", ") + where(b);
        log_event(Level::Error, "no broker reachable (" + tried + "); next attempt in " +
                                    std::to_string(pauseTime.count() / 1000) + " s");
        if (!pause(pauseTime)) return;
        // Gives 1, 2, 4, 8, 16, then 30 s, as 32 is cut to the limit. An accepted session sets it
        // back to 1 s.
        pauseTime = std::min<std::chrono::milliseconds>(pauseTime * 2, kLongestPause);
    }
}

bool MqttClient::session(const BrokerUrl& url) {
    mosquitto* m = new_client();
    struct Destroy {
        mosquitto* m;
        ~Destroy() { mosquitto_destroy(m); }
    } destroy{m};
    const int rc = mosquitto_connect(m, url.host.c_str(), url.port, static_cast<int>(settings_.keepaliveS));
    if (rc != MOSQ_ERR_SUCCESS) {
        log_event(Level::Warning, "broker " + where(url) + ": cannot connect: " + reason(rc));
        return false;
    }
    // Clears the answer of an earlier session, which would otherwise count as this one's. The
    // callback runs only inside the loop calls below.
    connack_ = -1;
    const auto connackBy = Steady::now() + kConnackWait;
    bool up = false;
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
            // Done once per session, and before the first send_backlog(), so that the restored
            // messages and the state topic go ahead of what was queued meanwhile.
            if (!up && connack_ == 0) {
                up = true;
                ++connects_;
                restore_retained();
            }
        }
        if (up && !stopping) send_backlog(m);
        if (stopping) {
            mosquitto_disconnect(m);
            mosquitto_loop_write(m, 1);
            // True also when stopping before the broker answered: run() then comes round to its
            // stop check without logging that no broker was reachable.
            return true;
        }
        if (!up && connack_ > 0) {
            log_event(Level::Error,
                      "broker " + where(url) + " refused the session: " + mosquitto_connack_string(connack_));
            return false;
        }
        if (!up && Steady::now() >= connackBy) {
            log_event(Level::Warning, "broker " + where(url) + ": no answer to the connect");
            return false;
        }
        pollfd fds[2] = {{mosquitto_socket(m), static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0},
                         {wakeFds_[0], POLLIN, 0}};
        // The 100 ms limit keeps the connack deadline and the library's keepalive work going on a
        // quiet connection. A failure other than an interrupt is passed on as a socket error, so
        // that the read below reports it.
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) fds[0].revents = POLLERR;
        if (fds[1].revents & POLLIN) {
            char drain[256];
            // Many wake-ups may have piled up; one pass empties them all. Nothing is missed, since
            // a message is queued before its byte is written and the backlog is looked at again on
            // the next turn.
            while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
        }
        int loop = MOSQ_ERR_SUCCESS;
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) loop = mosquitto_loop_read(m, 1);
        if (loop == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT)) loop = mosquitto_loop_write(m, 1);
        if (loop == MOSQ_ERR_SUCCESS) loop = mosquitto_loop_misc(m);
        if (loop != MOSQ_ERR_SUCCESS) {
            // A refusal makes the read itself fail after the callback has stored the code, so the
            // code is looked at first to report the broker's reason.
            if (!up && connack_ > 0) {
                log_event(Level::Error,
                          "broker " + where(url) + " refused the session: " + mosquitto_connack_string(connack_));
                return false;
            }
            std::lock_guard lock(mutex_);
            if (!up) {
                log_event(Level::Warning, "broker " + where(url) + " ended the connect: " + reason(loop));
                return false;
            }
            ++losses_;
            log_event(Level::Error, "lost the broker " + where(url) + ": " + reason(loop) + "; " +
                                        std::to_string(unacked_.size() + backlog_.size()) +
                                        " messages wait for the next session");
            return true;
        }
    }
}

// Under mutex_, once the broker accepted the session.
void MqttClient::restore_retained() {
    log_event(Level::Info, "connected to the broker as " + clientId_);
    // What the last session did not see acknowledged goes again, first.
    for (auto it = unacked_.rbegin(); it != unacked_.rend(); ++it) {
        // Walking backwards and pushing to the front keeps the order of the ids: 5, 6, 7 are
        // pushed as 7, 6, 5. The size is added before the move empties the strings.
        backlogBytes_ += size_of(it->second.topic, it->second.payload);
        backlog_.push_front(std::move(it->second));
    }
    unacked_.clear();
    // Older states must go, or one sent after the newest would replace it at the broker. A backlog
    // of A, state, B becomes latest state, A, B.
    std::erase_if(backlog_, [&](const Message& msg) {
        if (msg.topic != stateTopic_) return false;
        backlogBytes_ -= size_of(msg.topic, msg.payload);
        return true;
    });
    if (const auto state = latest_.find(stateTopic_); state != latest_.end()) {
        backlogBytes_ += size_of(state->second.topic, state->second.payload);
        backlog_.push_front(state->second);
    }
    // The topics whose latest message the backlog does not carry: the broker
    // may have lost them.
    std::unordered_set<std::string> carried;
    for (const Message& msg : backlog_) {
        // An older value does not count as carrying the topic: if the backlog holds 5 and the
        // latest is 7, then 7 is appended behind it and is what the broker retains.
        if (latest_[msg.topic].payload == msg.payload) carried.insert(msg.topic);
    }
    std::vector<std::string> again;
    for (const auto& [topic, message] : latest_) {
        if (!carried.count(topic)) again.push_back(topic);
    }
    for (const std::string& topic : again) {
        const Message& msg = latest_[topic];
        backlogBytes_ += size_of(msg.topic, msg.payload);
        backlog_.push_back(msg);
    }
    while (backlogBytes_ > limit_ && backlog_.size() > 1) drop_oldest();
}

// The lock is held only to take messages and to note what became of each,
// never during a write, so that a poller never waits for the network.
void MqttClient::send_backlog(mosquitto* m) {
    constexpr size_t kBatch = 64;
    std::vector<Message> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // With 980 unacknowledged, room is 20; with 1000 or more it is 0, the batch stays
            // empty and the call returns. The inner min keeps the unsigned subtraction from
            // wrapping.
            const size_t room = std::min(kBatch, kWindow - std::min(kWindow, unacked_.size()));
            while (batch.size() < room && !backlog_.empty()) {
                backlogBytes_ -= size_of(backlog_.front().topic, backlog_.front().payload);
                batch.push_back(std::move(backlog_.front()));
                backlog_.pop_front();
            }
            inHand_ = batch.size();
        }
        if (batch.empty()) return;
        for (size_t i = 0; i < batch.size(); ++i) {
            Message& msg = batch[i];
            int mid = 0;
            // The payload size fits an int because publish() refuses anything longer than
            // kLongestPayload.
            const int rc = mosquitto_publish(m, &mid, msg.topic.c_str(), static_cast<int>(msg.payload.size()),
                                             msg.payload.data(), kQos, true);
            std::lock_guard lock(mutex_);
            --inHand_;
            if (rc == MOSQ_ERR_SUCCESS) {
                // Entered in time for its acknowledgement, which is only read later by this same
                // thread in session().
                unacked_.emplace(mid, std::move(msg));
            } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM) {
                // For the next session, in their order.
                for (size_t j = batch.size(); j-- > i;) {
                    // If the third of five fails, 4, 3 and 2 (counted from 0) are pushed to the
                    // front, leaving 2, 3, 4 ahead of the rest; 0 and 1 are already in unacked_.
                    backlogBytes_ += size_of(batch[j].topic, batch[j].payload);
                    backlog_.push_front(std::move(batch[j]));
                }
                inHand_ = 0;
                return;
            } else {
                // Any other error concerns this message alone: it is counted and given up, and the
                // batch goes on.
                ++refused_[msg.owner];
                refuseLog_("cannot publish " + msg.topic + ": " + mosquitto_strerror(rc));
            }
        }
        batch.clear();
    }
}

void MqttClient::on_connect(mosquitto*, void* self, int rc) { static_cast<MqttClient*>(self)->connack_ = rc; }

void MqttClient::on_publish(mosquitto*, void* self, int mid) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard lock(c->mutex_);
    // Makes room in the window, and lets flushed() become true once the last one is gone.
    c->unacked_.erase(mid);
}

}  // namespace olmix::collect
