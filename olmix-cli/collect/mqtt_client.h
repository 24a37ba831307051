// SPDX-License-Identifier: MIT
// One connection to an MQTT broker through libmosquitto, with a last will.
// While the broker is away, messages wait in a backlog of at most `limit`,
// the oldest dropped first and counted; the client reconnects with a pause
// that doubles from 1 s up to 30 s. On every connect the state topic goes
// first, then the backlog in order, then the latest message of every topic
// that the backlog did not carry, so that the broker's retained state is
// whole again, also after the broker restarted. Every message is retained
// and sent with QoS 1.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "olmix-cli/collect/config.h"

struct mosquitto;

namespace olmix::collect {

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";

class MqttClient {
public:
    // The will sets `stateTopic` to offline. `reportConnection`: say on
    // stderr when the broker comes and goes. Throws std::runtime_error when
    // the client cannot be set up; an absent broker is tried again.
    MqttClient(const Mqtt& settings, const BrokerUrl& url, const std::string& clientId, std::string stateTopic,
               size_t limit, bool reportConnection);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Retained; sent now when connected, otherwise kept in the backlog.
    void publish(const std::string& topic, const std::string& payload);

    const std::string& state_topic() const { return stateTopic_; }
    uint64_t dropped() const;
    // True once the broker has acknowledged everything handed to it.
    bool flushed() const;
    void disconnect();

private:
    struct Message {
        std::string topic;
        std::string payload;
    };

    bool send(const std::string& topic, const std::string& payload);
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    void connected(int rc);
    // Until the first connect succeeds; the network loop reconnects after that.
    void first_connect(std::string host, int port, int keepalive);
    void disconnected(int rc);

    mosquitto* m_ = nullptr;
    const std::string stateTopic_;
    const size_t limit_;
    const bool report_;
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::deque<Message> backlog_;
    uint64_t dropped_ = 0;
    uint64_t sent_ = 0;
    std::atomic<uint64_t> acked_{0};
    std::unordered_map<std::string, std::string> latest_;
    std::mutex startMutex_;
    std::condition_variable startWake_;
    bool stopping_ = false;
    std::thread starter_;
};

}  // namespace olmix::collect
