// SPDX-License-Identifier: MIT
// Round trips through the project's link library to the simulated
// controller, in calls per second: with the controller in this process
// ("sim", and "sim,hold", whose first poll of each request finds no reply,
// so that the library yields once per call) and with olmix-sim over TCP
// loopback. Each call is a whole
// exchange: the request travels, the controller answers, the operation
// copies the reply.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "olmix/olmix.h"
#include "olmix/olmixlink.h"

namespace {

// olmix-sim on a free loopback port, for as long as the benchmarks run.
class SimServer {
public:
    SimServer() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int quiet = open("/dev/null", O_WRONLY);  // its notes on connections
            if (quiet >= 0) dup2(quiet, STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            execl(OLMIX_SIM_PROGRAM, OLMIX_SIM_PROGRAM, "--port", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The first line names the address: "listening on HOST:PORT".
        FILE* lines = fdopen(out[0], "r");
        char line[256] = {};
        if (pid_ < 0 || !lines || !fgets(line, sizeof line, lines)) throw std::runtime_error("olmix-sim did not start");
        const char* at = std::strstr(line, "listening on ");
        if (!at) throw std::runtime_error(std::string("olmix-sim said: ") + line);
        address_ = "tcp:" + std::string(at + std::strlen("listening on "));
        address_.erase(address_.find_last_not_of("\r\n") + 1);
        stdout_ = lines;  // kept open, so that the server's later lines have a reader
    }
    ~SimServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_) fclose(stdout_);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
    std::string address_;
};

enum class Where { InProcess, InProcessHeld, Tcp };

const std::string& address_of(Where where) {
    static const std::string sim = "sim", held = "sim,hold";
    if (where == Where::InProcess) return sim;
    if (where == Where::InProcessHeld) return held;
    static SimServer server;
    return server.address();
}

TaggedValue spindle[4];
ObjectRef eList[28];
uint32_t eValues[28];

template <class Call>
void round_trips(benchmark::State& state, Where where, Call&& call) {
    LinkHandle link = 0;
    if (const uint16_t s = OlmixLinkOpen(address_of(where).c_str(), &link)) {
        state.SkipWithError(("cannot open the link: " + std::to_string(s)).c_str());
        return;
    }
    for (auto _ : state) {
        const uint16_t status = call(link);
        if (status != 0) {
            state.SkipWithError(("status " + std::to_string(status)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());  // items/s: calls per second
    OlmixLinkClose(link);
}

void fixed_read(benchmark::State& state, Where where) {
    round_trips(state, where, [](LinkHandle link) { return OLMIX_Spindle(link, 0, spindle, 0); });
}

// 28 E parameters, one item each: the longest list reply.
void list_read(benchmark::State& state, Where where) {
    for (uint16_t k = 0; k < 28; ++k) eList[k] = {static_cast<uint16_t>(k % 8), static_cast<uint16_t>(k), 1};
    round_trips(state, where, [](LinkHandle link) { return OLMIX_ReadExxxxx(link, 0, 28, eList, eValues, 0); });
}

}  // namespace

BENCHMARK_CAPTURE(fixed_read, in process : OLMIX_Spindle, Where::InProcess)->UseRealTime();
BENCHMARK_CAPTURE(fixed_read, in process held : OLMIX_Spindle, Where::InProcessHeld)->UseRealTime();
BENCHMARK_CAPTURE(list_read, in process : OLMIX_ReadExxxxx 28 values, Where::InProcess)->UseRealTime();
BENCHMARK_CAPTURE(fixed_read, TCP loopback : OLMIX_Spindle, Where::Tcp)->UseRealTime();
BENCHMARK_CAPTURE(list_read, TCP loopback : OLMIX_ReadExxxxx 28 values, Where::Tcp)->UseRealTime();

BENCHMARK_MAIN();
