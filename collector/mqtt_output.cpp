// SPDX-License-Identifier: MIT
// Publishes to an MQTT broker through libmosquitto. Each machine has a
// connection of its own, so that its last will (`offline`) is true also when
// the collector dies; the collector's own connection carries its state and
// its counts. Every message is retained and sent with QoS 1.
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "collector/json_text.h"
#include "collector/output.h"

namespace olmix::collect {
namespace {

// Turns polled values, machine states and counts into retained JSON or plain-text messages on an
// MQTT broker. MqttOutput makes an MqttMachine for each machine asked for, and both pass topic and
// payload to a Client, which sends at once while connected and otherwise queues. libmosquitto's
// network thread runs the connect, disconnect and acknowledgement callbacks, so it shares the
// Client's queue and counters with the publishing threads. At shutdown finish() comes before
// destruction: it publishes the offline states, waits for acknowledgements and then disconnects.
constexpr int kQos = 1;
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
// Pause before the first reconnect; it doubles up to the longest.
constexpr unsigned kReconnectFirstS = 1;
constexpr unsigned kReconnectLongestS = 30;

// A function-local static is initialised once even when several threads arrive together, so each
// Client can call this without a guard of its own.
void library_init() {
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

// One broker connection with a last will on `stateTopic`. While the broker
// is away, messages wait in a backlog of at most `limit` (the oldest dropped
// first); on every connect the backlog goes out in order, then the latest
// message of every topic that the backlog did not carry, so that the
// broker's retained state is whole again, also after it restarted.
class Client {
public:
    // The will and the callbacks are set before the connection starts: the will travels inside the
    // CONNECT packet, and a callback may fire as soon as the loop thread runs.
    Client(const Mqtt& s, const BrokerUrl& url, const std::string& id, std::string stateTopic, size_t limit,
           bool reportConnection)
        : stateTopic_(std::move(stateTopic)), limit_(limit), report_(reportConnection) {
        library_init();
        m_ = mosquitto_new(id.c_str(), true, this);
        if (!m_) throw std::runtime_error("cannot make an MQTT client");
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (!s.username.empty() &&
            mosquitto_username_pw_set(m_, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str()) !=
                MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("cannot set the MQTT user name");
        }
        // A CA file turns TLS on even when the URL does not ask for it. Without one the system's
        // certificate directory stands in, because mosquitto_tls_set needs a file or a directory.
        if (url.tls || !s.caFile.empty()) {
            const char* caFile = s.caFile.empty() ? nullptr : s.caFile.c_str();
            const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
            const int rc = mosquitto_tls_set(m_, caFile, caPath, s.certFile.empty() ? nullptr : s.certFile.c_str(),
                                             s.keyFile.empty() ? nullptr : s.keyFile.c_str(), nullptr);
            if (rc == MOSQ_ERR_NOT_SUPPORTED) throw std::runtime_error("this libmosquitto offers no TLS");
            if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("TLS: ") + mosquitto_strerror(rc));
        }
        // The length leaves out the terminating null, so the payload is the 7 bytes of `offline`,
        // the same as a published kOffline.
        mosquitto_will_set(m_, stateTopic_.c_str(), sizeof kOffline - 1, kOffline, kQos, true);
        mosquitto_reconnect_delay_set(m_, kReconnectFirstS, kReconnectLongestS, true);
        mosquitto_max_inflight_messages_set(m_, 1000);
        mosquitto_connect_callback_set(m_, &Client::on_connect);
        mosquitto_disconnect_callback_set(m_, &Client::on_disconnect);
        mosquitto_publish_callback_set(m_, &Client::on_publish);
        // A broker that is not there yet is tried again by the network loop.
        const int rc = mosquitto_connect_async(m_, url.host.c_str(), url.port, static_cast<int>(s.keepaliveS));
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
            throw std::runtime_error(std::string("broker ") + url.host + ": " + mosquitto_strerror(rc));
        }
        if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot start the MQTT loop");
    }

    // The order matters: the loop thread has to end before the handle is destroyed, and before the
    // members go, since its callbacks reach them through `this`.
    ~Client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The payload is recorded in latest_ before anything is sent, so a message later dropped from
    // the backlog can still be restored. With a limit of 2 and no connection, a=1, b=1, c=1 leaves
    // b and c queued and counts one drop; the next connect sends b and c, then a=1 from latest_.
    void publish(const std::string& topic, const std::string& payload) {
        std::lock_guard lock(mutex_);
        latest_[topic] = payload;
        if (connected_ && send(topic, payload)) return;
        if (backlog_.size() >= limit_) {
            backlog_.pop_front();
            ++dropped_;
        }
        backlog_.push_back(Message{topic, payload});
    }

    const std::string& state_topic() const { return stateTopic_; }

    uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    // True once the broker has acknowledged everything handed to it.
    bool flushed() const {
        std::lock_guard lock(mutex_);
        // Both parts are needed: the backlog holds what libmosquitto has not been given, the
        // counters cover what it has. With 5 sent and 4 acknowledged this is false.
        return backlog_.empty() && acked_.load() >= sent_;
    }

    void disconnect() { mosquitto_disconnect(m_); }

private:
    struct Message {
        std::string topic;
        std::string payload;
    };

    // The caller holds mutex_, which guards sent_. On false nothing is counted, and keeping the
    // message is up to the caller.
    bool send(const std::string& topic, const std::string& payload) {
        const int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                         kQos, true);
        if (rc != MOSQ_ERR_SUCCESS) return false;
        ++sent_;
        return true;
    }

    static void on_connect(mosquitto*, void* self, int rc) { static_cast<Client*>(self)->connected(rc); }
    static void on_disconnect(mosquitto*, void* self, int rc) { static_cast<Client*>(self)->disconnected(rc); }
    // Takes no lock, so an acknowledgement does not wait for a thread that is publishing; acked_
    // is atomic for that reason.
    static void on_publish(mosquitto*, void* self, int) { ++static_cast<Client*>(self)->acked_; }

    // Runs on the network thread. The mutex is held through the whole replay, so a concurrent
    // publish() waits and its newer value cannot be overtaken by an older queued one.
    void connected(int rc) {
        if (rc != 0) {
            if (report_) std::fprintf(stderr, "olmix collect: the broker refused: %s\n", mosquitto_connack_string(rc));
            return;
        }
        if (report_) std::fprintf(stderr, "olmix collect: connected to the broker\n");
        std::lock_guard lock(mutex_);
        connected_ = true;
        // The current state goes first, replacing the `offline` that the will may have left on the
        // broker.
        if (const auto state = latest_.find(stateTopic_); state != latest_.end()) send(state->first, state->second);
        std::unordered_set<std::string> carried;
        while (!backlog_.empty()) {
            const Message& m = backlog_.front();
            // Queued states are discarded unsent: the newest has just gone out, and an older one
            // would overwrite it as the retained value.
            if (m.topic != stateTopic_) {
                if (!send(m.topic, m.payload)) return;  // lost again: the rest waits
                // Only a payload equal to the latest marks its topic as carried. With a=1 and a=2
                // queued, the first does not and the second does, so the loop below skips a.
                if (latest_[m.topic] == m.payload) carried.insert(m.topic);
            }
            backlog_.pop_front();
        }
        for (const auto& [topic, payload] : latest_) {
            if (topic != stateTopic_ && !carried.count(topic)) send(topic, payload);
        }
    }

    void disconnected(int rc) {
        {
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        // A code of 0 means that this side asked to disconnect, so nothing is reported.
        if (rc != 0 && report_) std::fprintf(stderr, "olmix collect: lost the broker; reconnecting\n");
    }

    mosquitto* m_ = nullptr;
    const std::string stateTopic_;
    const size_t limit_;
    const bool report_;
    // Guards connected_, backlog_, dropped_, sent_ and latest_.
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::deque<Message> backlog_;
    uint64_t dropped_ = 0;
    uint64_t sent_ = 0;
    std::atomic<uint64_t> acked_{0};
    // Holds one entry per topic, overwritten by each publish and kept while connected too, so that
    // a reconnect can restore them.
    std::unordered_map<std::string, std::string> latest_;
};

// The value is inserted unquoted, so it has to be valid JSON text already. A value of 12.5 with
// status 0 gives {"value":12.5,"timestamp":"..."}; status 3 adds "status":3 between the two.
std::string value_payload(const ItemValue& v) {
    std::string p = "{\"value\":" + v.value;
    if (v.status != 0) p += ",\"status\":" + std::to_string(v.status);
    return p + ",\"timestamp\":\"" + iso_time(v.time) + "\"}";
}

class MqttMachine final : public MachineOutput {
public:
    MqttMachine(const Mqtt& s, const BrokerUrl& url, const std::string& id, const std::string& topic, size_t limit)
        : topic_(topic + "/"), client_(s, url, id, topic + "/state", limit, false) {}

    void state(bool online, WallClock::time_point) override {
        if (!closed_) client_.publish(client_.state_topic(), online ? kOnline : kOffline);
    }
    void values(const std::vector<const ItemValue*>& items) override {
        if (closed_) return;
        for (const ItemValue* v : items) client_.publish(topic_ + v->item, value_payload(*v));
    }
    // Offline for good: what a late poll still brings is not published.
    void close() {
        // Set before the last message, so a state() call that begins afterwards cannot put
        // `online` over it. The publish goes straight to client_ because state() would now ignore
        // it.
        closed_ = true;
        client_.publish(client_.state_topic(), kOffline);
    }
    Client& client() { return client_; }

private:
    const std::string topic_;
    std::atomic<bool> closed_{false};
    Client client_;
};

class MqttOutput final : public Output {
public:
    MqttOutput(const Mqtt& s, const Config& config) : settings_(s), url_(parse_broker_url(s.url)), limit_(config.backlog) {
        baseId_ = s.clientId;
        if (baseId_.empty()) {
            char host[64] = {};
            // The last byte of the zeroed buffer is held back, so a name that fills the rest is
            // still terminated.
            gethostname(host, sizeof host - 1);
            baseId_ = std::string("olmix-collect-") + host + "-" + std::to_string(getpid());
        }
        collector_ = std::make_unique<Client>(s, url_, baseId_, url_.prefix + "/collector/state", limit_, true);
        collector_->publish(collector_->state_topic(), kOnline);
    }

    MachineOutput& machine(const Machine& m) override {
        // A broker drops the older of two connections with the same client id, so the machine's
        // name is appended to keep them apart.
        machines_.emplace_back(std::make_unique<MqttMachine>(settings_, url_, baseId_ + "-" + m.name,
                                                             url_.prefix + "/" + m.name, limit_));
        names_.emplace(m.name, machines_.back().get());
        // The reference outlives later growth of machines_, since the vector moves the pointers
        // and not the machines.
        return *machines_.back();
    }

    void counts(const std::vector<MachineCounts>& counts) override {
        std::string p = "{\"machines\":{";
        for (size_t i = 0; i < counts.size(); ++i) {
            const MachineCounts& c = counts[i];
            if (i) p += ',';
            p += json_string(c.name) + ":{\"polls\":" + std::to_string(c.polls) + ",\"failed\":" +
                 std::to_string(c.failed) + ",\"misses\":" + std::to_string(c.misses) + ",\"dropped\":" +
                 std::to_string(c.dropped) + "}";
        }
        // This outer count covers the collector's own connection; those inside `machines` come
        // from the caller.
        p += "},\"dropped\":" + std::to_string(collector_->dropped()) + ",\"timestamp\":\"" + iso_time(WallClock::now()) +
             "\"}";
        collector_->publish(url_.prefix + "/collector/stats", p);
    }

    // A regular disconnect makes the broker discard the will, so `offline` has to be published
    // explicitly, and acknowledged, before the connections close. The deadline bounds the wait
    // when the broker is away and the backlogs cannot empty.
    void finish(std::chrono::steady_clock::time_point deadline) override {
        for (auto& m : machines_) m->close();
        collector_->publish(collector_->state_topic(), kOffline);
        const auto all_flushed = [&] {
            for (auto& m : machines_) {
                if (!m->client().flushed()) return false;
            }
            return collector_->flushed();
        };
        while (!all_flushed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& m : machines_) m->client().disconnect();
        collector_->disconnect();
    }

    uint64_t dropped(const std::string& machine) const override {
        const auto it = names_.find(machine);
        // A name that was never registered counts as no drops.
        return it == names_.end() ? 0 : it->second->client().dropped();
    }

private:
    const Mqtt settings_;
    const BrokerUrl url_;
    const size_t limit_;
    std::string baseId_;
    std::unique_ptr<Client> collector_;
    std::vector<std::unique_ptr<MqttMachine>> machines_;
    std::unordered_map<std::string, MqttMachine*> names_;
};

}  // namespace

std::unique_ptr<Output> mqtt_output(const Mqtt& settings, const Config& config) {
    return std::make_unique<MqttOutput>(settings, config);
}

}  // namespace olmix::collect
