// SPDX-License-Identifier: MIT
// Real parts for the collector's tests, all on loopback: the live parts of
// live_processes.h, and an MQTT subscriber of the tests' own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "live_processes.h"

struct mosquitto;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using live::free_ports;

// The live parts, each reporting a part that cannot start as a failure of
// the running test, which goes on.
class Process : public live::Process {
public:
    explicit Process(std::vector<std::string> argv);
};

class Broker : public live::Broker {
public:
    explicit Broker(int port, const std::string& extra = "");
    void start();
};

class Controllers : public live::Controllers {
public:
    Controllers(int base, int count);
    void start();
};

struct Received {
    std::string topic, payload;
    bool retained = false;
    Clock::time_point at;
};

// Subscribes to PREFIX/# with QoS 1 and keeps what arrives.
class Subscriber {
public:
    Subscriber(int port, const std::string& filter, const std::string& user = "", const std::string& password = "");
    ~Subscriber();
    // Waits up to `limit` until `done` holds for what arrived so far.
    bool wait_until(const std::function<bool(const std::vector<Received>&)>& done, std::chrono::milliseconds limit);
    std::vector<Received> all() const;
    // The latest payload of `topic`, empty if none came.
    std::string latest(const std::string& topic) const;

private:
    static void on_message(mosquitto*, void*, const struct mosquitto_message*);
    static void on_connect(mosquitto*, void*, int);
    mosquitto* m_ = nullptr;
    std::string filter_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received> received_;
};

// The latest payload of `topic` in `got`, empty if none came.
std::string latest_in(const std::vector<Received>& got, const std::string& topic);

// The value member of a payload {"value":V,...}, as JSON text.
std::string value_of(const std::string& payload);
