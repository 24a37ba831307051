// SPDX-License-Identifier: MIT
#include "live_parts.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

// Turns start-up errors of the live:: parts into gtest failures, and records what an MQTT
// subscription delivers so that tests can wait for it. The live:: base classes do the starting;
// the wrappers check the outcome afterwards. A Subscriber runs mosquitto's network thread, whose
// callbacks append to received_, while the test thread reads that list under the same mutex and is
// woken through arrived_.
Process::Process(std::vector<std::string> argv) : live::Process(argv) {
    if (pid() < 0) ADD_FAILURE() << "cannot start " << argv[0];
}

Broker::Broker(int port, const std::string& extra) : live::Broker(port, extra) {
    if (!error().empty()) ADD_FAILURE() << error();
}

void Broker::start() {
    if (!live::Broker::start()) ADD_FAILURE() << error();
}

Controllers::Controllers(int base, int count) : live::Controllers(base, count) {
    if (!error().empty()) ADD_FAILURE() << error();
}

void Controllers::start() {
    if (!live::Controllers::start()) ADD_FAILURE() << error();
}

// ---- Subscriber ----------------------------------------------------------------

Subscriber::Subscriber(int port, const std::string& filter, const std::string& user, const std::string& password)
    : filter_(filter) {
    mosquitto_lib_init();
    // A null client id makes mosquitto generate one, which needs a clean session; `this` comes
    // back as `self` in the callbacks.
    m_ = mosquitto_new(nullptr, true, this);
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    mosquitto_message_callback_set(m_, &Subscriber::on_message);
    mosquitto_connect_callback_set(m_, &Subscriber::on_connect);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    if (mosquitto_connect(m_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS) ADD_FAILURE() << "subscriber: no broker";
    mosquitto_loop_start(m_);
}

Subscriber::~Subscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
}

// Subscribing here renews the subscription after a reconnect too, since a clean session does not
// outlive its connection.
void Subscriber::on_connect(mosquitto* m, void* self, int) {
    mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* s = static_cast<Subscriber*>(self);
    Received r;
    r.topic = msg->topic;
    r.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    r.retained = msg->retain;
    r.at = Clock::now();
    {
        std::lock_guard lock(s->mutex_);
        s->received_.push_back(std::move(r));
    }
    s->arrived_.notify_all();
}

// `done` runs with mutex_ held, so it must use the list it is given: all() or latest() on this
// Subscriber would deadlock. It is checked before the first wait, so earlier messages count.
bool Subscriber::wait_until(const std::function<bool(const std::vector<Received>&)>& done,
                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return done(received_); });
}

std::vector<Received> Subscriber::all() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::string Subscriber::latest(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    return latest_in(received_, topic);
}

std::string latest_in(const std::vector<Received>& got, const std::string& topic) {
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
        if (it->topic == topic) return it->payload;
    }
    return "";
}

std::string value_of(const std::string& payload) {
    const std::string head = "{\"value\":";
    const size_t end = payload.rfind(",\"timestamp\":");
    if (payload.rfind(head, 0) != 0 || end == std::string::npos) return "";
    std::string v = payload.substr(head.size(), end - head.size());
    // An object may hold a status of its own, so a value with a brace stays whole.
    // {"value":7,"status":"x","timestamp":1} leaves 7,"status":"x" above and 7 here.
    if (const size_t status = v.rfind(",\"status\":");
        status != std::string::npos && v.find('{') == std::string::npos) {
        v = v.substr(0, status);
    }
    return v;
}
