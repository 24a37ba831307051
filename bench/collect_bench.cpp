// SPDX-License-Identifier: MIT
// olmix collect under load, beside a poller written by hand on the session
// API and libmosquitto (hand_poller.cpp) of the same reads, in one run: for
// each number of CONTROLLERS (olmix-sim processes of at most 1000 over TCP
// loopback), each polled for the status set every INTERVAL ms, first the
// collector and then the hand-written poller run pinned to CPUS (taskset),
// publishing to a mosquitto broker on loopback. A subscriber of its own takes
// every positions message and measures poll-to-delivery latency: its arrival
// time less the message's timestamp, the time the read got its reply. CPU
// time per poll, memory and threads come from /proc, polls and misses from
// the closing line; a machine is lost when no positions message of it came
// while measured.
//
// usage: olmix_collect_bench [CONTROLLERS[,CONTROLLERS...] [INTERVAL_MS [SECONDS [CPUS]]]]
//        (250,500,1000 100 10 0,1)
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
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
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last ')'. Skipping it and the space after it makes the first word read
    // field 3.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Fields 14 and 15 are in clock ticks: at 100 ticks a second, 150 user and 50 system ticks
    // give 2.0 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        // The colon makes the whole key match, not just its beginning. The value keeps its unit,
        // so "VmRSS:   5120 kB" gives "5120 kB".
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
    // All seven numbers must be read, or the result is the epoch. The fraction is taken as a count
    // of microseconds, so it needs its six digits.
    if (std::sscanf(t, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &us) != 7) {
        return {};
    }
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where mktime
    // would shift them by the local zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return Wall::from_time_t(timegm(&tm)) + std::chrono::microseconds(us);
}

// Takes a copy because nth_element reorders it. Of 200 values, p = 99 picks index 198; p = 100
// would give 200 and is clamped to 199, the maximum. No values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(i), v.end());
    return v[i];
}

struct Closing {
    unsigned long long polls = 0, failed = 0, misses = 0;
};

// "N machines, P polls, F failed, M misses" wherever the last line has it.
Closing closing_counts(const std::string& err) {
    Closing c;
    // Searches from the end, then steps back over the digits so that sscanf starts at the machine
    // count. Without a match all counts stay 0.
    size_t at = err.rfind(" machines, ");
    if (at == std::string::npos) return c;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(err[at - 1]))) --at;
    size_t machines = 0;
    std::sscanf(err.c_str() + at, "%zu machines, %llu polls, %llu failed, %llu misses", &machines, &c.polls, &c.failed,
                &c.misses);
    return c;
}

// cpu and wall cover the measured window alone, while closing counts the poller's whole run,
// warm-up included.
struct Row {
    const char* who;
    int controllers;
    Closing closing;
    double cpu = 0, wall = 0;
    std::string rss, threads;
    double p50 = 0, p99 = 0, max = 0;
    size_t seen = 0;
};

// Subscribes to bench/+/positions and keeps latencies and the machines seen.
struct Subscriber {
    // Guards ms and seen, which the network thread of mosquitto_loop_start fills while measure()
    // reads them.
    std::mutex mutex;
    std::vector<double> ms;
    std::set<std::string> seen;
    std::atomic<bool> recording{false};
    mosquitto* m = nullptr;

    explicit Subscriber(int port) {
        m = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m, on_message);
        mosquitto_connect(m, "127.0.0.1", port, 30);
        mosquitto_subscribe(m, nullptr, "bench/+/positions", 0);
        mosquitto_loop_start(m);
    }
    // The network thread has to end before the client and the members go, because on_message uses
    // both.
    ~Subscriber() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg) {
        // Taken first, so that neither parsing nor waiting for the lock counts as latency.
        const auto now = Wall::now();
        auto* s = static_cast<Subscriber*>(self);
        // The broker outlives each run, so a new subscriber is first handed positions retained
        // from an earlier one. Their old timestamps would pass for huge latencies, and their
        // topics would hide lost machines.
        if (!s->recording || msg->retain) return;
        const std::string payload(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
        // The collector's "timestamp":"ISO 8601", the hand-written poller's
        // "timestamp_us":MICROSECONDS.
        Wall::time_point stamped;
        // The closing quote in the key keeps this from matching "timestamp_us". 13 and 15 are the
        // lengths of the two search texts, so each parse starts right at the value.
        if (const size_t at = payload.rfind("\"timestamp\":\""); at != std::string::npos) {
            stamped = parse_time(payload.c_str() + at + 13);
        } else if (const size_t us = payload.rfind("\"timestamp_us\":"); us != std::string::npos) {
            stamped = Wall::time_point(std::chrono::microseconds(std::atoll(payload.c_str() + us + 15)));
        } else {
            return;
        }
        std::lock_guard lock(s->mutex);
        s->ms.push_back(std::chrono::duration<double, std::milli>(now - stamped).count());
        s->seen.insert(msg->topic);
    }
};

Row measure(const char* who, int controllers, std::vector<std::string> argv, int brokerPort, int seconds) {
    constexpr int warmupS = 3;
    Row row{who, controllers, {}, 0, 0, "", "", 0, 0, 0, 0};
    // Subscribes before the poller starts, and is destroyed after it.
    Subscriber sub(brokerPort);
    live::Process p(std::move(argv));
    // A poller that did not start leaves seen at 0, so main reports all its machines as lost.
    if (p.pid() < 0) return row;
    std::this_thread::sleep_for(std::chrono::seconds(warmupS));
    const double cpuStart = cpu_seconds(p.pid());
    const auto start = std::chrono::steady_clock::now();
    sub.recording = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sub.recording = false;
    row.cpu = cpu_seconds(p.pid()) - cpuStart;
    row.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Memory and threads are read before SIGTERM, while /proc still shows the running process.
    row.rss = status_field(p.pid(), "VmRSS");
    row.threads = status_field(p.pid(), "Threads");
    p.signal(SIGTERM);
    // The closing line is written on the way out, so the counts are parsed only after the wait.
    p.wait(10s);
    row.closing = closing_counts(p.err());
    // The subscriber's thread still runs here, and a callback that passed the recording check may
    // yet be adding its value.
    std::lock_guard lock(sub.mutex);
    row.p50 = percentile(sub.ms, 50);
    row.p99 = percentile(sub.ms, 99);
    row.max = percentile(sub.ms, 100);
    row.seen = sub.seen.size();
    return row;
}

std::vector<int> numbers(const char* text) {
    std::vector<int> v;
    std::stringstream in(text);
    for (std::string n; std::getline(in, n, ',');) v.push_back(std::atoi(n.c_str()));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> counts = numbers(argc > 1 ? argv[1] : "250,500,1000");
    const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const std::string cpus = argc > 4 ? argv[4] : "0,1";
    // One thread per listed CPU: "0,1" gives 2. A range such as "0-3" would count as one item.
    const int threads = static_cast<int>(numbers(cpus.c_str()).size());
    mosquitto_lib_init();

    live::Broker broker(live::free_ports(), "allow_anonymous true\nmax_queued_messages 100000\n");
    if (!broker.error().empty()) {
        std::fprintf(stderr, "%s\n", broker.error().c_str());
        return 1;
    }
    std::printf("interval %d ms, %d s measured after 3 s, pinned to CPUs %s\n", intervalMs, seconds, cpus.c_str());
    std::printf("%-10s %6s %9s %6s %7s %8s %9s %8s %8s %8s %7s %8s\n", "poller", "ctrls", "polls/s", "misses", "failed",
                "lost", "us/poll", "p50 ms", "p99 ms", "max ms", "thr", "RSS");
    bool held = true;
    for (const int n : counts) {
        std::vector<std::unique_ptr<live::Controllers>> sims;
        std::vector<std::string> addresses;
        // 2500 controllers become processes of 1000, 1000 and 500, which live until this round of
        // the loop ends.
        for (int done = 0; done < n; done += 1000) {
            const int here = std::min(1000, n - done);
            sims.push_back(std::make_unique<live::Controllers>(live::free_ports(here), here));
            if (!sims.back()->error().empty()) {
                std::fprintf(stderr, "%s\n", sims.back()->error().c_str());
                return 1;
            }
            for (int i = 0; i < here; ++i) addresses.push_back(sims.back()->address(i));
        }
        // A writable array, since mkdtemp puts the chosen name in place of the X's.
        char dir[] = "/tmp/olmix-collect-bench-XXXXXX";
        if (!::mkdtemp(dir)) return 1;
        const std::string config = std::string(dir) + "/collect.toml";
        {
            // The inner scope closes the file, and so flushes it, before the collector reads it.
            std::ofstream f(config);
            f << "snapshot_interval_ms = 60000\nthreads = " << threads
              << "\n[mqtt]\nurl = \"mqtt://127.0.0.1:" << broker.port() << "/bench\"\n";
            for (int i = 0; i < n; ++i) {
                f << "[[machine]]\nname = \"m" << i << "\"\nlink = \"" << addresses[size_t(i)]
                  << "\"\ninterval_ms = " << intervalMs << "\nread = [\"status\"]\n";
            }
        }
        std::vector<std::string> hand{OLMIX_TASKSET,
                                      "-c",
                                      cpus,
                                      OLMIX_HAND_POLLER,
                                      std::to_string(broker.port()),
                                      std::to_string(intervalMs),
                                      std::to_string(threads)};
        // Address i becomes machine "m" + i in both pollers, so their topics agree.
        hand.insert(hand.end(), addresses.begin(), addresses.end());
        // Braced initializers are evaluated in order, so the collector has ended before the
        // hand-written poller starts.
        const Row rows[] = {
            measure("collect", n, {OLMIX_TASKSET, "-c", cpus, OLMIX_COMMAND, "collect", "--config", config},
                    broker.port(), seconds),
            measure("by hand", n, hand, broker.port(), seconds)};
        for (const Row& r : rows) {
            // Polls due per second: 500 machines at 100 ms make 5000. Over 10 s that is 50000, so
            // 2 s of CPU print as 40 us/poll. The polls/s column instead divides the closing count
            // by the window plus 3, which must match warmupS in measure().
            const double asked = double(n) * 1000.0 / intervalMs;
            const size_t lost = size_t(n) - r.seen;
            std::printf("%-10s %6d %9.0f %6llu %7llu %8zu %9.1f %8.2f %8.2f %8.2f %7s %8s\n", r.who, n,
                        double(r.closing.polls) / (r.wall + 3), r.closing.misses, r.closing.failed, lost,
                        1e6 * r.cpu / (asked * r.wall), r.p50, r.p99, r.max, r.threads.c_str(), r.rss.c_str());
            // Only the collector's row decides the exit status: no machine lost and a p99 below 50
            // ms, at every controller count.
            if (r.who == rows[0].who) held = held && lost == 0 && r.p99 < 50;
        }
        std::fflush(stdout);
        // rmdir removes only an empty directory, so the file goes first.
        std::remove(config.c_str());
        ::rmdir(dir);
    }
    broker.kill();
    return held ? 0 : 1;
}
