// SPDX-License-Identifier: MIT
// Calls of different operations on many threads at once, and of each text
// command on several threads at once, give exactly what the same calls give
// when the threads run one after another: the same status words, the same
// bytes in the callers' records and the same requests on every link. Each
// thread keeps to its own link handle, so its replies depend on its own calls
// only; anything that one thread's call leaks into another's shows up as a
// difference, and under the thread sanitizer as a reported race.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "latch.h"

#include "every_operation.h"
#include "olmix/olmix.h"
#include "responder_link.h"

namespace {

using every_operation::Arguments;
using every_operation::Buffers;
using every_operation::kRows;
using every_operation::Row;

constexpr size_t kCalls = 200;
constexpr size_t kThreadsPerTextCommand = 4;
constexpr uint32_t kModes[] = {0, 1, 2, 3, 0x00010002};

struct CallOutcome {
    uint16_t status;
    std::vector<uint8_t> records;
    bool operator==(const CallOutcome&) const = default;
};

// One thread's share: operations that share lasting buffers stay on one
// thread, since their calls must not overlap.
struct Worker {
    std::vector<const Row*> rows;
    uint32_t link = 0;
    std::vector<CallOutcome> outcomes;
};

std::vector<Worker> make_workers() {
    std::vector<Worker> workers;
    Worker objectList, position;
    for (const Row& row : kRows) {
        switch (row.buffers) {
        case Buffers::ObjectList: objectList.rows.push_back(&row); break;
        case Buffers::Position: position.rows.push_back(&row); break;
        case Buffers::Own: workers.push_back({{&row}, 0, {}}); break;
        case Buffers::Call:
            for (size_t t = 0; t < kThreadsPerTextCommand; ++t) workers.push_back({{&row}, 0, {}});
            break;
        }
    }
    workers.push_back(objectList);
    workers.push_back(position);
    for (size_t w = 0; w < workers.size(); ++w) workers[w].link = static_cast<uint32_t>(w + 1);
    return workers;
}

// Call i of a worker: arguments that vary with the call and the thread.
// Counts run from 0 to 9, so that some lists and texts are refused.
void run(Worker& worker) {
    alignas(16) uint8_t records[every_operation::kLargestRecords];
    ObjectRef list[10];
    std::string text;
    const uint32_t link = worker.link;
    worker.outcomes.clear();
    for (size_t i = 0; i < kCalls; ++i) {
        const Row& row = *worker.rows[i % worker.rows.size()];
        for (uint16_t k = 0; k < 10; ++k) {
            list[k] = {static_cast<uint16_t>(link * 100 + i), static_cast<uint16_t>(k + i), 1};
        }
        text.assign(1, 'T');
        text += std::to_string(link);
        text += '/';
        text += std::to_string(i);
        text.resize(i % 11 + 1, '*');
        Arguments a;
        a.objectCode = 17 + static_cast<uint32_t>(i % 2);
        a.index = static_cast<uint32_t>(i * 3 + link);
        a.count = static_cast<uint32_t>(i % 10);
        a.value1 = static_cast<uint32_t>(0x01010101u * i + link);
        a.value2 = static_cast<uint32_t>(0x00020002u * i + link);
        a.value3 = static_cast<uint32_t>(0x00030003u * i + link);
        a.mode = kModes[i % std::size(kModes)];
        a.list = list;
        a.text = text.c_str();

        std::memset(records, 0xA5, sizeof records);
        const uint16_t status = row.call(link, a, records);
        worker.outcomes.push_back({status, std::vector<uint8_t>(records, records + row.recordBytes(a))});
    }
}

struct Calls {
    std::vector<Worker> workers;
    std::vector<std::vector<std::vector<uint8_t>>> requests;  // per worker
};

Calls run_all(bool concurrently) {
    responder::reset();
    Calls result{make_workers(), {}};
    if (concurrently) {
        Latch start(static_cast<std::ptrdiff_t>(result.workers.size()));
        std::vector<std::thread> threads;
        for (Worker& w : result.workers) {
            threads.emplace_back([&start, &w] {
                start.arrive_and_wait();
                run(w);
            });
        }
        for (std::thread& t : threads) t.join();
    } else {
        for (Worker& w : result.workers) run(w);
    }
    for (const Worker& w : result.workers) result.requests.push_back(responder::requests(w.link));
    return result;
}

std::string name_of(const Worker& w) {
    std::string name;
    for (const Row* row : w.rows) name += std::string(name.empty() ? "" : "+") + row->name;
    return name + " on link " + std::to_string(w.link);
}

TEST(Concurrency, ManyThreadsAtOnceGiveWhatOneThreadAtATimeGives) {
    // The first run leaves every lasting buffer as each later run leaves it,
    // so the two runs compared start alike (list requests keep bytes of
    // earlier, longer lists).
    run_all(false);
    const Calls alone = run_all(false);
    const Calls together = run_all(true);

    ASSERT_EQ(alone.workers.size(), together.workers.size());
    ASSERT_GE(together.workers.size(), std::size(kRows));
    for (size_t w = 0; w < alone.workers.size(); ++w) {
        const Worker& expected = alone.workers[w];
        const Worker& got = together.workers[w];
        SCOPED_TRACE(name_of(expected));
        ASSERT_EQ(got.outcomes.size(), kCalls);
        for (size_t i = 0; i < kCalls; ++i) {
            ASSERT_EQ(got.outcomes[i].status, expected.outcomes[i].status) << "call " << i;
            ASSERT_EQ(got.outcomes[i].records, expected.outcomes[i].records) << "call " << i;
        }
        ASSERT_EQ(together.requests[w], alone.requests[w]);

        // The calls went through the exchange: requests were sent, replies
        // were placed, and some calls succeeded.
        EXPECT_FALSE(alone.requests[w].empty());
        EXPECT_GT(responder::replies(got.link), 0u);
        size_t succeeded = 0;
        for (const CallOutcome& o : expected.outcomes) succeeded += o.status == 0;
        EXPECT_GT(succeeded, 0u);
    }
}

}  // namespace
