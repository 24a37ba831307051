// SPDX-License-Identifier: MIT
// The baseline of the collector's benchmark: a poller written by hand on the
// session API and libmosquitto, of the same reads (the status set). One
// thread per given core; each, at every interval, sends the reads of all its
// machines (mode 1), then collects them in the same order (mode 2) and
// publishes the positions that changed, retained, QoS 1:
// {"value":...,"timestamp_us":T}. No configuration, no backlog, no stats.
//
// usage: olmix_hand_poller BROKER_PORT INTERVAL_MS THREADS ADDRESS...
// SIGTERM ends it with "N machines, P polls, F failed, M misses" on stderr.
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "olmix/olmix.h"
#include "olmix/olmixlink.h"

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<bool> stopping{false};
std::atomic<unsigned long long> polls{0}, failed{0}, misses{0};

struct Machine {
    std::string name;
    LinkHandle link = 0;
    std::unique_ptr<uint64_t[]> memory;
    OlmixSession* s = nullptr;
    uint8_t name8[OLMIX_CN_NAME_BYTES];
    TaggedTriple positions[9], last[9];
    TaggedValue spindle[4];
    CurrentBlockRecord block;
    FunctionGEntry g[OLMIX_MAX_COUNTED_ENTRIES];
    FunctionMEntry m[OLMIX_MAX_COUNTED_ENTRIES];
};

uint16_t reads(Machine& x, uint32_t mode) {
    uint16_t s = OLMIX_Session_CN_Name(x.s, x.name8, mode);
    s = s ? s : OLMIX_Session_Position_OP(x.s, 0, x.positions, mode);
    s = s ? s : OLMIX_Session_Spindle(x.s, 0, x.spindle, mode);
    s = s ? s : OLMIX_Session_Current_Block(x.s, 0, 1, &x.block, mode);
    s = s ? s : OLMIX_Session_Function_G(x.s, 0, OLMIX_MAX_COUNTED_ENTRIES, x.g, mode);
    return s ? s : OLMIX_Session_Function_M(x.s, 0, OLMIX_MAX_COUNTED_ENTRIES, x.m, mode);
}

// Microseconds since the epoch, for the bench's latency.
long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void publish_positions(mosquitto* mq, Machine& x) {
    if (std::memcmp(x.positions, x.last, sizeof x.positions) == 0) return;
    std::memcpy(x.last, x.positions, sizeof x.positions);
    std::string p = "{\"value\":{";
    for (const TaggedTriple& r : x.positions) {
        if (r.tag == 0) continue;
        if (p.back() != '{') p += ',';
        p += "\"" + std::string(1, char(r.tag)) + "\":[" + std::to_string(int32_t(r.value1)) + "," +
             std::to_string(int32_t(r.value2)) + "," + std::to_string(int32_t(r.value3)) + "]";
    }
    p += "},\"timestamp_us\":" + std::to_string(now_us()) + "}";
    const std::string topic = "bench/" + x.name + "/positions";
    mosquitto_publish(mq, nullptr, topic.c_str(), int(p.size()), p.data(), 1, true);
}

void run(mosquitto* mq, std::vector<Machine*> mine, std::chrono::milliseconds interval) {
    auto next = Steady::now();
    while (!stopping) {
        std::this_thread::sleep_until(next);
        std::vector<bool> sent(mine.size());
        for (size_t i = 0; i < mine.size(); ++i) sent[i] = reads(*mine[i], 1) == 0;
        for (size_t i = 0; i < mine.size(); ++i) {
            if (sent[i] && reads(*mine[i], 2) == 0) {
                ++polls;
                publish_positions(mq, *mine[i]);
            } else {
                ++failed;
            }
        }
        next += interval;
        if (const auto now = Steady::now(); now >= next) {
            const auto behind = (now - next) / interval + 1;
            misses += static_cast<unsigned long long>(behind);
            next += behind * interval;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: olmix_hand_poller BROKER_PORT INTERVAL_MS THREADS ADDRESS...\n");
        return 2;
    }
    signal(SIGTERM, [](int) { stopping = true; });
    mosquitto_lib_init();
    mosquitto* mq = mosquitto_new("hand-poller", true, nullptr);
    mosquitto_max_inflight_messages_set(mq, 0);
    if (mosquitto_connect(mq, "127.0.0.1", std::atoi(argv[1]), 30) != MOSQ_ERR_SUCCESS) return 1;
    mosquitto_loop_start(mq);
    std::vector<std::unique_ptr<Machine>> machines;
    for (int i = 4; i < argc; ++i) {
        auto x = std::make_unique<Machine>();
        x->name = "m" + std::to_string(i - 4);
        if (OlmixLinkOpenWithTimeout(argv[i], 100, &x->link) != 0) return 1;
        x->memory = std::make_unique<uint64_t[]>((OLMIX_SessionSize() + 7) / 8);
        x->s = OLMIX_SessionInit(x->memory.get(), OLMIX_SessionSize(), x->link);
        machines.push_back(std::move(x));
    }
    const int threads = std::atoi(argv[3]);
    std::vector<std::vector<Machine*>> parts(threads);
    for (size_t i = 0; i < machines.size(); ++i) parts[i % threads].push_back(machines[i].get());
    std::vector<std::thread> pool;
    for (auto& part : parts) pool.emplace_back(run, mq, part, std::chrono::milliseconds(std::atoi(argv[2])));
    for (auto& t : pool) t.join();
    std::fprintf(stderr, "%zu machines, %llu polls, %llu failed, %llu misses\n", machines.size(), polls.load(),
                 failed.load(), misses.load());
    mosquitto_disconnect(mq);
    mosquitto_loop_stop(mq, true);
    return 0;
}
