// SPDX-License-Identifier: MIT
// olmix collect under load: CONTROLLERS simulated controllers (one olmix-sim,
// over TCP loopback) polled for the status set every INTERVAL ms through one
// collector, publishing to a mosquitto broker on loopback. A subscriber of
// its own takes every positions message and measures poll-to-delivery
// latency: its arrival time less the message's timestamp, the time the
// collector's read got its reply. The collector's CPU time per poll, its
// memory and its misses come from /proc and its closing line.
//
// usage: olmix_collect_bench [CONTROLLERS [INTERVAL_MS [SECONDS]]]   (200 100 20)
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_processes.h"

namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

// Seconds of CPU (user + system) that the process used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            line = line.substr(key.size() + 1);
            line.erase(0, line.find_first_not_of(" \t"));
            return line;
        }
    }
    return "?";
}

// "2026-01-31T08:15:02.123456Z" as a time point.
Wall::time_point parse_time(const char* t) {
    std::tm tm{};
    int us = 0;
    if (std::sscanf(t, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &us) != 7) {
        return {};
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return Wall::from_time_t(timegm(&tm)) + std::chrono::microseconds(us);
}

struct Latencies {
    std::mutex mutex;
    std::vector<double> ms;
    std::atomic<bool> recording{false};
    std::atomic<uint64_t> messages{0};
};

void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    const auto now = Wall::now();
    auto* l = static_cast<Latencies*>(self);
    ++l->messages;
    if (!l->recording || m->retain) return;
    const std::string payload(static_cast<const char*>(m->payload), size_t(m->payloadlen));
    const size_t at = payload.rfind("\"timestamp\":\"");
    if (at == std::string::npos) return;
    const auto stamped = parse_time(payload.c_str() + at + 13);
    std::lock_guard lock(l->mutex);
    l->ms.push_back(std::chrono::duration<double, std::milli>(now - stamped).count());
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(i), v.end());
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int controllers = argc > 1 ? std::atoi(argv[1]) : 200;
    const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    const int warmupS = 3;

    live::Broker broker(live::free_ports(), "allow_anonymous true\nmax_queued_messages 100000\n");
    if (!broker.error().empty()) {
        std::fprintf(stderr, "%s\n", broker.error().c_str());
        return 1;
    }
    live::Controllers sim(live::free_ports(controllers), controllers);
    if (!sim.error().empty()) {
        std::fprintf(stderr, "%s\n", sim.error().c_str());
        return 1;
    }
    char dir[] = "/tmp/olmix-collect-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string config = std::string(dir) + "/collect.toml";
    {
        std::ofstream f(config);
        f << "snapshot_interval_ms = 60000\n[mqtt]\nurl = \"mqtt://127.0.0.1:" << broker.port() << "/bench\"\n";
        for (int i = 0; i < controllers; ++i) {
            f << "[[machine]]\nname = \"m" << i << "\"\nlink = \"" << sim.address(i) << "\"\ninterval_ms = "
              << intervalMs << "\nread = [\"status\"]\n";
        }
    }

    Latencies latencies;
    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new(nullptr, true, &latencies);
    mosquitto_message_callback_set(sub, on_message);
    if (mosquitto_connect(sub, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "no broker on port %d\n", broker.port());
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "bench/+/positions", 0);
    mosquitto_loop_start(sub);

    live::Process collector({OLMIX_COMMAND, "collect", "--config", config});
    if (collector.pid() < 0) {
        std::fprintf(stderr, "cannot start %s\n", OLMIX_COMMAND);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmupS));
    const double cpuStart = cpu_seconds(collector.pid());
    const auto start = std::chrono::steady_clock::now();
    latencies.recording = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    latencies.recording = false;
    const double cpu = cpu_seconds(collector.pid()) - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string rss = status_field(collector.pid(), "VmRSS"), hwm = status_field(collector.pid(), "VmHWM");
    const std::string threads = status_field(collector.pid(), "Threads");

    collector.signal(SIGTERM);
    const int status = collector.wait(60s);
    const std::string closing = collector.err();
    unsigned long long polls = 0, failed = 0, misses = 0, dropped = 0;
    size_t machines = 0;
    const size_t at = closing.rfind("olmix collect: ");
    if (at != std::string::npos) {
        std::sscanf(closing.c_str() + at, "olmix collect: %zu machines, %llu polls, %llu failed, %llu misses, %llu dropped",
                    &machines, &polls, &failed, &misses, &dropped);
    }
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, true);
    collector.kill();
    sim.kill();
    broker.kill();
    std::remove(config.c_str());
    ::rmdir(dir);

    const double expected = double(controllers) * 1000.0 / intervalMs;
    const double pollRate = double(polls) / (wall + warmupS);
    std::vector<double>& ms = latencies.ms;
    std::printf("controllers %d, interval %d ms (%.0f polls/s asked), %d s measured after %d s\n", controllers,
                intervalMs, expected, seconds, warmupS);
    std::printf("polls          %llu in all (%.0f/s), failed %llu, misses %llu, dropped %llu\n", polls, pollRate,
                failed, misses, dropped);
    std::printf("collector CPU  %.2f s in %.1f s: %.1f%% of one core, %.1f us per poll\n", cpu, wall,
                100.0 * cpu / wall, 1e6 * cpu / (expected * wall));
    std::printf("memory         VmRSS %s, VmHWM %s, %s threads\n", rss.c_str(), hwm.c_str(), threads.c_str());
    std::printf("latency        %zu positions messages: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", ms.size(),
                percentile(ms, 50), percentile(ms, 99), percentile(ms, 100));
    std::printf("exit status    %d\n", status);
    return misses == 0 && failed == 0 ? 0 : 1;
}
