// SPDX-License-Identifier: MIT
// Real parts for the collector's tests, all on loopback: processes started
// and stopped by pid, a mosquitto broker with a configuration file of its
// own, olmix-sim controllers, and an MQTT subscriber of the tests' own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port on which nothing listens now, the first of `count` such
// ports in a row.
int free_ports(int count = 1);

class Process {
public:
    explicit Process(std::vector<std::string> argv);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The exit status once the process ended within `limit`, -1 if it did
    // not, or 128 + the signal that ended it.
    int wait(std::chrono::milliseconds limit);
    void kill();  // SIGKILL and reap
    std::string out() const;
    std::string err() const;
    // Waits up to `limit` until stdout holds `count` lines that contain `text`.
    bool printed(const std::string& text, int count, std::chrono::milliseconds limit) const;

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;  // unlinked files
};

// mosquitto on 127.0.0.1:port, without persistence: what it retains is lost
// when it stops.
class Broker {
public:
    explicit Broker(int port);
    ~Broker();
    void start();
    void kill();
    int port() const { return port_; }

private:
    int port_;
    std::string config_;
    std::unique_ptr<Process> process_;
};

// olmix-sim serving `count` controllers on ports base .. base+count-1.
class Controllers {
public:
    Controllers(int base, int count);
    void start();
    void kill();
    std::string address(int n) const { return "tcp:127.0.0.1:" + std::to_string(base_ + n); }

private:
    int base_, count_;
    std::unique_ptr<Process> process_;
};

struct Received {
    std::string topic, payload;
    bool retained = false;
    Clock::time_point at;
};

// Subscribes to PREFIX/# with QoS 1 and keeps what arrives.
class Subscriber {
public:
    Subscriber(int port, const std::string& filter);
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
