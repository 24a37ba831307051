// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/mqtt_client.h"

#include "olmix-cli/collect/log.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

namespace olmix::collect {
namespace {

constexpr int kQos = 1;
constexpr unsigned kReconnectFirstS = 1;
constexpr unsigned kReconnectLongestS = 30;

void library_init() {
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

}  // namespace

MqttClient::MqttClient(const Mqtt& s, const BrokerUrl& url, const std::string& id, std::string stateTopic,
                       size_t limit, bool reportConnection)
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
    if (url.tls || !s.caFile.empty()) {
        const char* caFile = s.caFile.empty() ? nullptr : s.caFile.c_str();
        const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
        const int rc = mosquitto_tls_set(m_, caFile, caPath, s.certFile.empty() ? nullptr : s.certFile.c_str(),
                                         s.keyFile.empty() ? nullptr : s.keyFile.c_str(), nullptr);
        if (rc == MOSQ_ERR_NOT_SUPPORTED) throw std::runtime_error("this libmosquitto offers no TLS");
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("TLS: ") + mosquitto_strerror(rc));
    }
    mosquitto_will_set(m_, stateTopic_.c_str(), sizeof kOffline - 1, kOffline, kQos, true);
    mosquitto_reconnect_delay_set(m_, kReconnectFirstS, kReconnectLongestS, true);
    mosquitto_max_inflight_messages_set(m_, 1000);
    mosquitto_connect_callback_set(m_, &MqttClient::on_connect);
    mosquitto_disconnect_callback_set(m_, &MqttClient::on_disconnect);
    mosquitto_publish_callback_set(m_, &MqttClient::on_publish);
    const int keepalive = static_cast<int>(s.keepaliveS);
    const int rc = mosquitto_connect_async(m_, url.host.c_str(), url.port, keepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
        if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot start the MQTT loop");
    } else if (rc == MOSQ_ERR_ERRNO) {
        // The network loop reconnects only a client that was once connected.
        starter_ = std::thread([this, host = url.host, port = url.port, keepalive] { first_connect(host, port, keepalive); });
    } else {
        throw std::runtime_error(std::string("broker ") + url.host + ": " + mosquitto_strerror(rc));
    }
}

void MqttClient::first_connect(std::string host, int port, int keepalive) {
    std::chrono::milliseconds pause(kReconnectFirstS * 1000);
    std::unique_lock lock(startMutex_);
    while (!startWake_.wait_for(lock, pause, [&] { return stopping_; })) {
        if (mosquitto_connect_async(m_, host.c_str(), port, keepalive) == MOSQ_ERR_SUCCESS) {
            mosquitto_loop_start(m_);
            return;
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(kReconnectLongestS * 1000));
    }
}

MqttClient::~MqttClient() {
    {
        std::lock_guard lock(startMutex_);
        stopping_ = true;
    }
    startWake_.notify_all();
    if (starter_.joinable()) starter_.join();
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
}

void MqttClient::publish(const std::string& topic, const std::string& payload) {
    std::lock_guard lock(mutex_);
    latest_[topic] = payload;
    if (connected_ && send(topic, payload)) return;
    if (backlog_.size() >= limit_) {
        backlog_.pop_front();
        ++dropped_;
    }
    backlog_.push_back(Message{topic, payload});
}

uint64_t MqttClient::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool MqttClient::flushed() const {
    std::lock_guard lock(mutex_);
    return backlog_.empty() && acked_.load() >= sent_;
}

void MqttClient::disconnect() { mosquitto_disconnect(m_); }

bool MqttClient::send(const std::string& topic, const std::string& payload) {
    const int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     kQos, true);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    ++sent_;
    return true;
}

void MqttClient::on_connect(mosquitto*, void* self, int rc) { static_cast<MqttClient*>(self)->connected(rc); }
void MqttClient::on_disconnect(mosquitto*, void* self, int rc) { static_cast<MqttClient*>(self)->disconnected(rc); }
void MqttClient::on_publish(mosquitto*, void* self, int) { ++static_cast<MqttClient*>(self)->acked_; }

void MqttClient::connected(int rc) {
    if (rc != 0) {
        if (report_) log_line(std::string("the broker refused: ") + mosquitto_connack_string(rc));
        return;
    }
    if (report_) log_line("connected to the broker");
    std::lock_guard lock(mutex_);
    connected_ = true;
    if (const auto state = latest_.find(stateTopic_); state != latest_.end()) send(state->first, state->second);
    std::unordered_set<std::string> carried;
    while (!backlog_.empty()) {
        const Message& m = backlog_.front();
        if (m.topic != stateTopic_) {
            if (!send(m.topic, m.payload)) return;  // lost again: the rest waits
            if (latest_[m.topic] == m.payload) carried.insert(m.topic);
        }
        backlog_.pop_front();
    }
    for (const auto& [topic, payload] : latest_) {
        if (topic != stateTopic_ && !carried.count(topic)) send(topic, payload);
    }
}

void MqttClient::disconnected(int rc) {
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    if (rc != 0 && report_) log_line("lost the broker; reconnecting");
}

}  // namespace olmix::collect
