// SPDX-License-Identifier: MIT
#include "live_processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace live {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether `op` (bind or connect) succeeds for a fresh socket on
// 127.0.0.1:port.
bool on_loopback(int port, int (*op)(int, const sockaddr*, socklen_t)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // bind and connect have the same signature, so one probe serves both. The socket is closed
    // right after, so a successful bind does not reserve the port.
    const bool ok = op(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool port_free(int port) { return on_loopback(port, ::bind); }
bool accepts(int port) { return on_loopback(port, ::connect); }

// The file has no name left once this returns and lasts as long as its descriptors. O_CLOEXEC
// keeps this descriptor out of started programs; the copies that dup2 makes do not inherit the
// flag.
int unlinked_file() {
    char path[] = "/tmp/olmix-live-XXXXXX";
    const int fd = ::mkostemp(path, O_CLOEXEC);
    ::unlink(path);
    return fd;
}

// The child writes through the same open file description, so a plain read would move its write
// position. pread leaves that alone, and each call returns the whole output from the start.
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
    // A run with a taken port is skipped whole. Process id 4321 starts at 20000 + 321 * 10 =
    // 23210; if 9 ports are free there, 23210 is returned and the next call begins at 23219.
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
    // These pointers lead into the strings of `args`, which must stay unchanged until the child
    // has called execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // The death signal ends the child if the thread that forked it goes away first. A program that
    // cannot be executed shows up as exit status 127, not as a negative pid_.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

Process::~Process() {
    kill();
    ::close(out_);
    ::close(err_);
}

void Process::signal(int sig) const {
    // The check matters: pid_ is -1 once the child is reaped, and ::kill with -1 signals every
    // process the caller may reach.
    if (pid_ > 0) ::kill(pid_, sig);
}

// Gives the exit status, or 128 plus the signal number, so 137 after SIGKILL (9). The result is -1
// at the limit, and also when the child was already reaped by an earlier wait() or kill().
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

// Returns only after the child is reaped, so its listening ports are closed by then. out() and
// err() still work, as their files stay open until the destructor.
void Process::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Process::out() const { return read_all(out_); }
std::string Process::err() const { return read_all(err_); }

// Counts over the whole output so far, not just what is new since the last call. The output is
// looked at before the deadline, so a zero limit still checks once.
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

Broker::Broker(int port, const std::string& extra) : port_(port) {
    char path[] = "/tmp/olmix-collect-broker-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    config_ = path;
    // As root, mosquitto would change to its own user, which clears the
    // signal that ends it with its starter; `user root` keeps it. A reader
    // of a whole fleet's topics takes more than the 1000 messages that
    // mosquitto queues for a client by default, and it would drop the rest.
    std::ofstream(config_) << "listener " << port << " 127.0.0.1\npersistence false\nuser root\n"
                           << "max_queued_messages 100000\n"
                           << (extra.empty() ? "allow_anonymous true\n" : extra);
    start();
}

Broker::~Broker() {
    kill();
    ::unlink(config_.c_str());
}

// Before a restart, call kill(): the new Process is constructed before the assignment destroys the
// old one, and both would want the same port.
bool Broker::start() {
    process_ = std::make_unique<Process>(std::vector<std::string>{MOSQUITTO_BROKER, "-c", config_});
    const auto deadline = Clock::now() + 5s;
    while (!accepts(port_) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    error_.clear();
    // Asked once more, because the loop above also ends at its deadline.
    if (!accepts(port_)) {
        error_ = "mosquitto does not listen on ";
        error_ += std::to_string(port_);
        error_ += ": ";
        error_ += process_->err();
    }
    return error_.empty();
}

void Broker::kill() {
    if (process_) process_->kill();
    process_.reset();
}

// ---- Controllers ---------------------------------------------------------------

Controllers::Controllers(int base, int count) : base_(base), count_(count) { start(); }

bool Controllers::start() {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{OLMIX_SIM, "--port", std::to_string(base_), "--controllers", std::to_string(count_)});
    error_.clear();
    // One line per controller is awaited, so on success all of them are listening and their ports
    // can be read from the output.
    if (!process_->printed("listening on", count_, 5000ms)) {
        error_ = "olmix-sim: ";
        error_ += process_->err();
    }
    // With base_ 0 the ports come from the output of this run, so addresses obtained before a
    // restart may no longer hold. With a fixed base the list stays empty and address() calculates.
    ports_.clear();
    if (base_ == 0) {
        // "listening on HOST:PORT", one line per controller in order.
        std::istringstream lines(process_->out());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("listening on ", 0) == 0) ports_.push_back(std::atoi(line.c_str() + line.rfind(':') + 1));
        }
    }
    return error_.empty();
}

void Controllers::kill() {
    if (process_) process_->kill();
    process_.reset();
}

std::string Controllers::address(int n) const {
    std::string text = "tcp:127.0.0.1:";
    text += std::to_string(ports_.empty() ? base_ + n : ports_[static_cast<size_t>(n)]);
    return text;
}

}  // namespace live
