// SPDX-License-Identifier: MIT
// Real processes on loopback for the collector's tests and its bench: free
// ports, programs started with their output in unlinked files and stopped by
// pid, a mosquitto broker with a configuration file of its own, and olmix-sim
// controllers. Free of any test framework: a part that cannot start says so
// through its result and error(), and its caller decides what that means.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace live {

// A loopback port on which nothing listens now, the first of `count` such
// ports in a row.
int free_ports(int count = 1);

class Process {
public:
    // Starts argv[0] with stdout and stderr in files of its own; pid() is -1
    // when it could not be started.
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
// when it stops. Started by the constructor.
class Broker {
public:
    // `extra`: further lines of its configuration file; without them it
    // allows anonymous clients.
    explicit Broker(int port, const std::string& extra = "");
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // True once it accepts connections; otherwise error() says why.
    bool start();
    void kill();
    int port() const { return port_; }
    const std::string& error() const { return error_; }

private:
    int port_;
    std::string config_;
    std::string error_;
    std::unique_ptr<Process> process_;
};

// olmix-sim serving `count` controllers on ports base .. base+count-1, or
// with base 0 on ports that the system picks (free of races with other
// processes that look for free ports; a start after kill() picks new ones).
// Started by the constructor.
class Controllers {
public:
    Controllers(int base, int count);
    // True once every controller listens; otherwise error() says why.
    bool start();
    void kill();
    std::string address(int n) const;
    const std::string& error() const { return error_; }

private:
    int base_, count_;
    std::vector<int> ports_;  // with base 0, as olmix-sim said
    std::string error_;
    std::unique_ptr<Process> process_;
};

}  // namespace live
