// SPDX-License-Identifier: MIT
#include "e2e_support.h"

#if defined(_WIN32)
#include <windows.h>

#include <mutex>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>

namespace net = olmixnet;

namespace {

using namespace std::chrono_literals;

net::Socket listen_loopback(int& port) {
    if (!net::start()) return net::kNoSocket;
    const net::Socket fd = net::open_stream(AF_INET, 0, false);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    if (fd == net::kNoSocket || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd != net::kNoSocket) net::close(fd);
        return net::kNoSocket;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Sends never wait: waits for room between them.
bool send_all(net::Socket fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const long sent = net::send(fd, p, n);
        if (sent < 0 && (!net::would_block() || net::wait(fd, true, 1000) <= 0)) return false;
        if (sent > 0) {
            p += sent;
            n -= static_cast<size_t>(sent);
        }
    }
    return true;
}

bool read_exact(net::Socket fd, uint8_t* p, size_t n, const std::atomic<bool>& stop) {
    while (n > 0) {
        const int r = net::wait(fd, false, 20);
        if (stop) return false;
        if (r <= 0) continue;
        const long got = net::receive(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool closed_by_peer(net::Socket fd, std::chrono::steady_clock::time_point deadline) {
    uint8_t scratch[512];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        const int r = net::wait(fd, false, static_cast<int>(left));
        if (r < 0) return true;
        if (r == 0) continue;
        if (net::receive(fd, scratch, sizeof scratch) <= 0) return true;
    }
}

// ---- SimServer ---------------------------------------------------------------

#if defined(_WIN32)

// The server's stdout: a pipe that a thread reads until the server is gone.
struct SimServerOutput {
    HANDLE pipe = nullptr;
    std::thread reader;
    mutable std::mutex mutex;
    std::string text;
};

SimServer::SimServer(const std::vector<std::string>& options) : out_(std::make_unique<SimServerOutput>()) {
    // Both pipes made uninheritable; only the server's ends are then made
    // inheritable, for the time of its start.
    HANDLE write = nullptr, input = nullptr;
    if (!::CreatePipe(&out_->pipe, &write, nullptr, 0) || !::CreatePipe(&input, &input_, nullptr, 0)) {
        ADD_FAILURE() << "no pipes for the server";
        return;
    }
    ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(input, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE null = ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                OPEN_EXISTING, 0, nullptr);
    // Found beside the test program, where the build puts a copy of it. It
    // ends itself when its input closes (see kill()).
    std::string command = std::string("\"") + OLMIX_SIM_PROGRAM + "\" --port 0 --exit-on-stdin-close";
    for (const std::string& o : options) command += " " + o;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = write;
    startup.hStdError = null;
    PROCESS_INFORMATION started{};
    // Suspended until it is in the job, whose end (also when a time-out
    // kills the test) ends the server.
    const bool ok = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                     nullptr, &startup, &started);
    ::CloseHandle(write);
    ::CloseHandle(input);
    ::CloseHandle(null);
    if (!ok) {
        ADD_FAILURE() << "cannot start " << OLMIX_SIM_PROGRAM << ": error " << ::GetLastError();
        return;
    }
    process_ = started.hProcess;
    job_ = ::CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_) {
        ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        ::AssignProcessToJobObject(job_, process_);
    }
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    SimServerOutput* out = out_.get();
    out->reader = std::thread([out] {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(out->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard lock(out->mutex);
            out->text.append(buf, n);
        }
    });
    // Wine starts a program more slowly than Linux does.
    await_port(10s);
}

SimServer::~SimServer() {
    // Only a test that needs the server gone kills it and waits for its port:
    // under Wine a killed server's port may go on accepting for a while.
    terminate();
    if (job_) ::CloseHandle(job_);
    // The pipe ends with the server: the reader sees the end and stops.
    if (out_->reader.joinable()) out_->reader.join();
    if (out_->pipe) ::CloseHandle(out_->pipe);
}

namespace {

// A connection to 127.0.0.1:port, or none.
net::Socket connect_loopback(int port) {
    const net::Socket fd = net::open_stream(AF_INET, 0, false);
    if (fd == net::kNoSocket) return fd;
    sockaddr_in a = loopback_address(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    net::close(fd);
    return net::kNoSocket;
}

// Whether connections to 127.0.0.1:port are refused within `limit`.
bool refuses_connections(int port, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const net::Socket fd = connect_loopback(port);
        if (fd == net::kNoSocket) return true;
        net::close(fd);
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

bool SimServer::running() const { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

void SimServer::terminate() {
    if (!process_) return;
    // Closing its input ends the server, which then closes its own sockets:
    // under Wine a process ended by TerminateProcess has been seen to keep
    // its sockets open, unanswered, for more than ten seconds.
    if (input_) {
        ::CloseHandle(input_);
        input_ = nullptr;
    }
    if (::WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "olmix-sim did not end when its input closed";
        ::TerminateProcess(process_, 1);
    }
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    process_ = nullptr;
}

void SimServer::kill() {
    if (!process_) return;
    // Under Wine a process counts as ended a while before its sockets close.
    // A connection of the test's own, made before the end, tells when those
    // it accepted have closed; then its port refuses (loaded, Wine has taken more than 2 s for that). Waits are bounded
    // and no failure: tests run side by side, and another test's olmix-sim may by then listen on the port just freed. A
    // test that needs the server gone checks what its calls get.
    const net::Socket probe = port_ != 0 ? connect_loopback(port_) : net::kNoSocket;
    terminate();
    if (probe != net::kNoSocket) {
        closed_by_peer(probe, std::chrono::steady_clock::now() + 10s);
        net::close(probe);
    }
    if (port_ != 0) refuses_connections(port_, 10s);
}

std::string SimServer::read_stdout() const {
    std::lock_guard lock(out_->mutex);
    return out_->text;
}

#else

SimServer::SimServer(const std::vector<std::string>& options) : SimServer(options, {}) {}

SimServer::SimServer(const std::vector<std::string>& options, const std::function<void()>& prepare) {
    std::vector<std::string> args = {OLMIX_SIM_PROGRAM, "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    start(args, prepare);
}

SimServer::SimServer(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    start(args, {});
}

namespace {

// An unlinked temporary file, read by its descriptor: nothing is left behind.
int unlinked_file() {
    char path[] = "/tmp/olmix-server-output-XXXXXX";
    const int fd = ::mkostemp(path, O_CLOEXEC);
    if (fd >= 0) ::unlink(path);
    return fd;
}

std::string read_file(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

void SimServer::start(std::vector<std::string> args, const std::function<void()>& prepare) {
    out_ = unlinked_file();
    err_ = unlinked_file();
    if (out_ < 0 || err_ < 0) {
        ADD_FAILURE() << "no temporary file for the server's output";
        return;
    }
    const int out = out_, err = err_;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        if (prepare) prepare();
        // The server dies with the test, also when a time-out kills the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        return;
    }
    await_port(5s);
}

SimServer::~SimServer() {
    kill();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

// Looks without reaping it, so that kill() still finds the process.
bool SimServer::running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void SimServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string SimServer::read_stdout() const { return read_file(out_); }

std::string SimServer::read_stderr() const { return read_file(err_); }

int SimServer::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

void SimServer::await_port(std::chrono::seconds limit) {
    const std::string banner = "listening on 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_stdout();
        if (text.find(banner) == 0 && text.find('\n') != std::string::npos) {
            // Every controller's line comes in the one write of the first.
            for (size_t at = 0; text.compare(at, banner.size(), banner) == 0;) {
                ports_.push_back(std::atoi(text.c_str() + at + banner.size()));
                const size_t end = text.find('\n', at);
                if (end == std::string::npos) break;
                at = end + 1;
            }
            port_ = ports_.front();
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "olmix-sim did not say where it listens";
}

bool SimServer::printed(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    do {
        if (read_stdout().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// ---- TestLink ----------------------------------------------------------------

std::string transport_name(Transport t) { return t == Transport::InProcess ? "InProcess" : "Tcp"; }

TestLink::TestLink(Transport t, const std::vector<std::string>& serverOptions) {
    std::string address = "sim";
    if (t == Transport::Tcp) {
        server_ = std::make_unique<SimServer>(serverOptions);
        address = server_->address();
    }
    const uint16_t opened = OlmixLinkOpen(address.c_str(), &link_);
    EXPECT_EQ(opened, 0) << address << ": " << (OlmixLinkStatusName(opened) ? OlmixLinkStatusName(opened) : "?");
}

TestLink::~TestLink() {
    if (link_ != 0) OlmixLinkClose(link_);
}

// ---- frames and the fake peer ------------------------------------------------

Bytes frame_bytes(uint8_t kind, uint32_t sequence, const Bytes& payload, uint8_t flags) {
    Bytes f = {'O', 'X', kind, flags};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes mirror_request() {
    return {0x00, 0x00, 0x14, 0x00, 0x38, 0x06, 0x01, 0x01, 0x16, 0x01,
            0x00, 0x0E, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00};
}

Bytes reply_payload(uint8_t replyCode, size_t dataBytes) {
    Bytes p(7 + dataBytes, 0);
    const size_t length = 5 + dataBytes;
    p[0] = static_cast<uint8_t>(length);
    p[1] = static_cast<uint8_t>(length >> 8);
    p[2] = replyCode;
    for (size_t i = 0; i < dataBytes; ++i) p[7 + i] = static_cast<uint8_t>(0xA0 + i);
    return p;
}

FakePeer::FakePeer(std::function<Action(uint32_t, const Bytes&)> answer, Bytes greeting)
    : answer_(std::move(answer)), greeting_(std::move(greeting)) {
    listener_ = listen_loopback(port_);
    if (listener_ == net::kNoSocket) {
        ADD_FAILURE() << "fake peer cannot listen";
        return;
    }
    thread_ = std::thread([this] { run(); });
}

FakePeer::~FakePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != net::kNoSocket) net::close(listener_);
}

void FakePeer::run() {
    net::Socket fd = net::kNoSocket;
    while (!stop_ && fd == net::kNoSocket) {
        if (net::wait(listener_, false, 20) > 0 && net::accept(listener_, fd) != net::Accepted::Socket) {
            fd = net::kNoSocket;
        }
    }
    if (fd != net::kNoSocket && !greeting_.empty()) net::send(fd, greeting_.data(), greeting_.size());
    while (fd != net::kNoSocket && !stop_) {
        uint8_t head[10];
        if (!read_exact(fd, head, sizeof head, stop_)) break;
        Bytes payload(static_cast<size_t>(head[8] | (head[9] << 8)));
        if (!read_exact(fd, payload.data(), payload.size(), stop_)) break;
        const uint32_t sequence = static_cast<uint32_t>(head[4]) | (static_cast<uint32_t>(head[5]) << 8) |
                                  (static_cast<uint32_t>(head[6]) << 16) | (static_cast<uint32_t>(head[7]) << 24);
        {
            std::lock_guard lock(mutex_);
            received_.push_back({head[2], head[3], sequence, payload});
        }
        if (head[2] != 1) continue;
        const Action a = answer_(sequence, payload);
        const size_t piece = a.pieceSize == 0 ? a.bytes.size() : a.pieceSize;
        for (size_t at = 0; at < a.bytes.size(); at += piece) {
            if (!send_all(fd, a.bytes.data() + at, std::min(piece, a.bytes.size() - at))) break;
            if (a.pieceSize != 0) std::this_thread::sleep_for(1ms);
        }
        if (a.close) break;
    }
    if (fd != net::kNoSocket) net::close(fd);
}

std::vector<FakePeer::Received> FakePeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

int unused_port() {
    int port = 0;
    const net::Socket fd = listen_loopback(port);
    if (fd != net::kNoSocket) net::close(fd);
    return port;
}
