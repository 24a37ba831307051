// SPDX-License-Identifier: MIT
// The collector's one session with an MQTT broker, through libmosquitto,
// driven by a network thread of its own that waits with poll(), so that no
// descriptor number is too high for it.
//
// Callers hand messages to a backlog, bounded in bytes for the whole
// session; the network thread sends from it while the broker takes them, at
// most a window of unacknowledged ones at a time. While no broker is
// reachable the backlog keeps the newest messages: the oldest are dropped,
// counted for the machine they were for, and logged. The brokers of the list
// are tried in turn; after a round in which none could be reached it pauses,
// 1 s doubling up to 30 s, and says so each time. Every connect is a new
// client: messages sent but not acknowledged go back to the front of the
// backlog, then the state topic goes first, then the backlog in order, then
// the latest message of every topic that the backlog did not carry, so that
// the broker's retained state is whole again, also on another node or after
// a restart. Every message is retained and sent with QoS 1; the session's
// last will sets the state topic offline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "olmix-cli/collect/config.h"
#include "olmix-cli/collect/log.h"

struct mosquitto;

namespace olmix::collect {

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";

class MqttClient {
public:
    // Who a message is for: a machine's number, or `owners - 1` for the
    // collector itself; drops and refusals are counted per owner.
    using Owner = uint32_t;

    // Throws std::runtime_error when the client cannot be set up (TLS files
    // that cannot be read); an absent broker is tried again.
    MqttClient(const Mqtt& settings, const std::string& clientId, std::string stateTopic, size_t backlogBytes,
               Owner owners);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Retained; queued for the network thread. A topic or payload that the
    // protocol does not allow is refused, counted and logged.
    void publish(const std::string& topic, const std::string& payload, Owner owner);

    const std::string& state_topic() const { return stateTopic_; }

    struct Counts {
        std::vector<uint64_t> dropped;  // per owner: dropped from the backlog
        std::vector<uint64_t> refused;  // per owner: refused by the protocol or the library
        uint64_t connects = 0;          // sessions the broker accepted
        uint64_t losses = 0;            // sessions ended by the network or the broker
        size_t backlogBytes = 0;
    };
    Counts counts() const;
    // True once the broker has acknowledged everything handed to this.
    bool flushed() const;
    // Waits until flushed or `deadline`, then ends the session cleanly (no
    // will) and the network thread.
    void finish(std::chrono::steady_clock::time_point deadline);

private:
    struct Message {
        std::string topic;
        std::string payload;
        Owner owner;
    };

    void run();
    // One session from connect to its end; false when the broker could not
    // be reached or refused the session.
    bool session(const BrokerUrl& url);
    mosquitto* new_client();
    // Hands the backlog to the library while the window has room.
    void send_backlog(mosquitto* m);
    // Under mutex_, as a session begins.
    void restore_retained();
    void refuse(const Message& message, const char* why);
    void drop_oldest();
    void wake();
    bool pause(std::chrono::milliseconds pause);

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);

    const Mqtt settings_;
    const std::vector<BrokerUrl> brokers_;
    const std::string clientId_;
    const std::string stateTopic_;
    const size_t limit_;

    mutable std::mutex mutex_;
    std::condition_variable stopWake_;
    std::deque<Message> backlog_;
    size_t backlogBytes_ = 0;
    size_t inHand_ = 0;               // taken from the backlog by the network thread, not yet sent or put back
    std::map<int, Message> unacked_;  // by message id, in the order sent
    std::unordered_map<std::string, Message> latest_;
    std::vector<uint64_t> dropped_, refused_;
    uint64_t connects_ = 0, losses_ = 0;
    bool stopping_ = false;
    int connack_ = -1;  // of the session being set up: -1 none yet

    RateLimitedLog dropLog_{Level::Warning};
    RateLimitedLog refuseLog_{Level::Error};
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;
};

// Connects to `url` once and ends the session cleanly: empty when the
// broker accepted it, otherwise why not.
std::string reach_broker(const Mqtt& settings, const BrokerUrl& url, const std::string& clientId);

}  // namespace olmix::collect
