// SPDX-License-Identifier: MIT
#include "live_parts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int unlinked_file() {
    char path[] = "/tmp/olmix-collect-test-XXXXXX";
    const int fd = ::mkostemp(path, O_CLOEXEC);
    ::unlink(path);
    return fd;
}

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) text.append(buf, size_t(n));
    return text;
}

}  // namespace

int free_ports(int count) {
    // Ephemeral ports go upwards from 32768; pick runs below them.
    static int next = 20000 + (::getpid() % 1000) * 10;
    for (;; next += count) {
        if (next + count > 32000) next = 20000;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = port_free(next + i);
        if (all) {
            const int base = next;
            next += count;
            return base;
        }
    }
}

// ---- Process -------------------------------------------------------------------

Process::Process(std::vector<std::string> args) {
    out_ = unlinked_file();
    err_ = unlinked_file();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "cannot start " << args[0];
}

Process::~Process() {
    kill();
    ::close(out_);
    ::close(err_);
}

void Process::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

void Process::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Process::out() const { return read_all(out_); }
std::string Process::err() const { return read_all(err_); }

bool Process::printed(const std::string& text, int count, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const std::string o = out();
        int n = 0;
        for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
        if (n >= count) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// ---- Broker --------------------------------------------------------------------

Broker::Broker(int port) : port_(port) {
    char path[] = "/tmp/olmix-collect-broker-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    config_ = path;
    std::ofstream(config_) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    start();
}

Broker::~Broker() {
    kill();
    ::unlink(config_.c_str());
}

void Broker::start() {
    process_ = std::make_unique<Process>(std::vector<std::string>{MOSQUITTO_BROKER, "-c", config_});
    const auto deadline = Clock::now() + 5s;
    while (!accepts(port_) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!accepts(port_)) ADD_FAILURE() << "mosquitto does not listen on " << port_ << ": " << process_->err();
}

void Broker::kill() {
    if (process_) process_->kill();
    process_.reset();
}

// ---- Controllers ---------------------------------------------------------------

Controllers::Controllers(int base, int count) : base_(base), count_(count) { start(); }

void Controllers::start() {
    process_ = std::make_unique<Process>(std::vector<std::string>{
        OLMIX_SIM, "--port", std::to_string(base_), "--controllers", std::to_string(count_)});
    if (!process_->printed("listening on", count_, 5000ms)) ADD_FAILURE() << "olmix-sim: " << process_->err();
}

void Controllers::kill() {
    if (process_) process_->kill();
    process_.reset();
}

// ---- Subscriber ----------------------------------------------------------------

Subscriber::Subscriber(int port, const std::string& filter) : filter_(filter) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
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
    if (const size_t status = v.rfind(",\"status\":"); status != std::string::npos && v.find('{') == std::string::npos) {
        v = v.substr(0, status);
    }
    return v;
}
