// SPDX-License-Identifier: MIT
// What the end-to-end tests share: links to a simulated controller in
// process or to an olmix-sim server that the test starts, and a fake TCP
// peer that answers in frames written by hand.
#pragma once

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "olmix/olmix.h"
#include "olmix/olmixlink.h"
#include "olmixnet/socket.h"

using Bytes = std::vector<uint8_t>;

// An olmix-sim process on an ephemeral loopback port; killed when destroyed.
class SimServer {
public:
    explicit SimServer(const std::vector<std::string>& options = {});
#if !defined(_WIN32)
    // `prepare` runs in the server's process before the program starts, e.g.
    // to set its limits; it makes system calls only.
    SimServer(const std::vector<std::string>& options, const std::function<void()>& prepare);
#endif
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    // With --controllers N: where controller `number` listens (0 to N-1).
    std::string address(size_t number) const {
        return number < ports_.size() ? "tcp:127.0.0.1:" + std::to_string(ports_[number]) : "tcp:127.0.0.1:0";
    }
    size_t controllers() const { return ports_.size(); }
    int port(size_t number = 0) const { return number < ports_.size() ? ports_[number] : 0; }
    bool running() const;
#if !defined(_WIN32)
    pid_t pid() const { return pid_; }
    // Another server program, e.g. olmix-bridge, with `arguments` alone;
    // it prints "listening on" lines as olmix-sim does.
    SimServer(const std::string& program, const std::vector<std::string>& arguments);
    // What it wrote to stderr so far.
    std::string read_stderr() const;
    // Ends it with SIGTERM and waits: its exit status.
    int stop();
#endif
    // Ends the server; on Windows also waits, briefly, until the connections
    // it accepted have closed and its port refuses connections.
    void kill();
    // Waits up to two seconds for a line of its stdout that contains `text`.
    bool printed(const std::string& text) const;

private:
    std::string read_stdout() const;
    // Waits up to `limit` for the first line, "listening on 127.0.0.1:PORT".
    void await_port(std::chrono::seconds limit);

    int port_ = 0;
    std::vector<int> ports_;  // one for each "listening on" line, in order
#if defined(_WIN32)
    void terminate();                              // ends the process and waits for its end
    void* process_ = nullptr;                      // HANDLE of the server process
    void* job_ = nullptr;                          // HANDLE of a job that ends the server with the test
    void* input_ = nullptr;                        // HANDLE of the pipe to the server's stdin
    std::unique_ptr<struct SimServerOutput> out_;  // the server's stdout, read from a pipe
#else
    void start(std::vector<std::string> args, const std::function<void()>& prepare);
    pid_t pid_ = -1;
    int out_ = -1;  // the server's stdout, an unlinked file
    int err_ = -1;  // and its stderr
#endif
};

enum class Transport { InProcess, Tcp };
std::string transport_name(Transport t);
inline void PrintTo(Transport t, std::ostream* os) { *os << transport_name(t); }

// A link to a fresh simulated controller, closed when destroyed.
class TestLink {
public:
    explicit TestLink(Transport t, const std::vector<std::string>& serverOptions = {});
    ~TestLink();
    LinkHandle handle() const { return link_; }
    SimServer* server() const { return server_.get(); }

private:
    std::unique_ptr<SimServer> server_;
    LinkHandle link_ = 0;
};

// A frame as the TCP framing lays it out: magic "OX", kind (1 request,
// 2 reply), flags, u32 sequence, u16 payload length, payload.
Bytes frame_bytes(uint8_t kind, uint32_t sequence, const Bytes& payload, uint8_t flags = 0);
// A fixed read (the mirror) the way the library sends it, for calls of the
// entry points.
Bytes mirror_request();
// A reply payload (the reply from offset 2 on) of `dataBytes` data bytes.
Bytes reply_payload(uint8_t replyCode, size_t dataBytes);

// 127.0.0.1:port as a socket address.
sockaddr_in loopback_address(int port);
// Whether the peer of the connection `fd` closes (or resets) it by
// `deadline`; what arrives until then is read and dropped.
bool closed_by_peer(olmixnet::Socket fd, std::chrono::steady_clock::time_point deadline);

// A peer on an ephemeral loopback port that takes one connection. For each
// request frame that arrives, `answer` (given the frame's sequence number and
// payload) says what to send back and whether to close the connection then.
class FakePeer {
public:
    struct Action {
        Bytes bytes;           // sent back, possibly in pieces
        bool close = false;    // then close the connection
        size_t pieceSize = 0;  // 0: all at once
    };
    // A frame that came: the answer is asked for request frames only.
    struct Received {
        uint8_t kind, flags;
        uint32_t sequence;
        Bytes payload;
    };
    // `greeting`, when not empty, is sent as the connection is accepted.
    explicit FakePeer(std::function<Action(uint32_t sequence, const Bytes& request)> answer, Bytes greeting = {});
    ~FakePeer();
    std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    std::vector<Received> received() const;

private:
    void run();

    std::function<Action(uint32_t, const Bytes&)> answer_;
    const Bytes greeting_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    olmixnet::Socket listener_ = olmixnet::kNoSocket;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port on which nothing listens.
int unused_port();
