// SPDX-License-Identifier: MIT
// A served controller's link against the scripted stand-in for a
// controller's link library, loaded as the bridge loads one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_link.h"
#include "link_library.h"
#include "olmix/olmixlink.h"
#include "scripted_link.h"

// After the socket layer's winsock2.h, which is to come before windows.h.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using namespace olmixbridge;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A request of `code` (0x38 read, 0x39 write) of 20 bytes.
Bytes request(uint8_t code) {
    // Byte 2 holds the length, here equal to the bytes passed: a request that says 21 with 20
    // present is refused as malformed. Byte 4 is where the scripted LinkSend reads the code.
    Bytes r(20, 0);
    r[2] = 20;
    r[4] = code;
    r[11] = 14;
    return r;
}

struct Finished {
    uint32_t sequence;
    uint16_t status;
    Bytes reply;
};

// Collects outcomes in the order of the complete calls. These may come from another thread than
// the test's, so done_ is touched only under mutex_. A request that submit refuses brings no
// outcome here, and the tests count on that when they choose how many to wait for.
class Client final : public ExchangeClient {
public:
    void complete(uint32_t sequence, uint16_t status, const uint8_t* reply, size_t n) override {
        std::lock_guard lock(mutex_);
        // The reply is copied, so an outcome stays valid whatever becomes of the caller's buffer.
        // With n = 0 the copy is empty.
        done_.push_back({sequence, status, Bytes(reply, reply + n)});
        changed_.notify_all();
    }
    const std::string& peer() const override { return name_; }

    // Waits for `count` outcomes, up to five seconds.
    std::vector<Finished> wait_for(size_t count) {
        std::unique_lock lock(mutex_);
        // On a time-out this falls through and returns what has come so far, which is why callers
        // assert the size before they index. A count of 0 holds at once and gives a snapshot
        // without waiting.
        changed_.wait_for(lock, 5s, [&] { return done_.size() >= count; });
        return done_;
    }

private:
    std::string name_ = "127.0.0.1:1";
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Finished> done_;
};

// The script's own entry points, from the library that the bridge loaded.
template <class Function>
Function scripted(const char* name) {
#if defined(_WIN32)
    // Loading a library that is already loaded gives the same module on either platform, so the
    // script set here is the one that the bridge's calls meet.
    const auto address = ::GetProcAddress(::LoadLibraryA(OLMIX_SCRIPTED_LINK), name);
#else
    void* const address = ::dlsym(::dlopen(OLMIX_SCRIPTED_LINK, RTLD_NOW), name);
#endif
    Function f = nullptr;
    // Copying the bits avoids a cast from an object pointer to a function pointer, which C++
    // supports only conditionally. A name not found leaves f null.
    if (address) std::memcpy(&f, &address, sizeof f);
    return f;
}

void play_script(const ScriptedStep* steps, uint32_t n) {
    static const auto play = scripted<ScriptedLinkPlayFunction>("ScriptedLinkPlay");
    ASSERT_TRUE(play);
    play(steps, n);
}

// A snapshot of the counters since the last play; all zero if the entry point is not found.
ScriptedCalls calls() {
    static const auto read = scripted<ScriptedLinkCallsFunction>("ScriptedLinkCalls");
    ScriptedCalls c{};
    if (read) read(&c);
    return c;
}

class ControllerLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const auto loaded = load_link_library(OLMIX_SCRIPTED_LINK, error);
        ASSERT_TRUE(loaded) << error;
        library_ = *loaded;
        ASSERT_TRUE(library_.open);
    }
    // The library copies the steps, so the vector may end with this call. Play before submitting:
    // it also drops outstanding requests and restarts their numbering at 0.
    void play(std::vector<ScriptedStep> steps) { play_script(steps.data(), static_cast<uint32_t>(steps.size())); }
    std::unique_ptr<ControllerLink> link(bool writes = false, std::chrono::milliseconds timeout = 1000ms) {
        // Handle 7 is what the library should see in its calls; the first test looks for it in
        // lastHandle.
        return std::make_unique<ControllerLink>(ControllerPolicy{"mill", writes, timeout}, library_, 7, audit_);
    }

    // Submits request(code) of `client` numbered `sequence`.
    static uint16_t submit(ControllerLink& controller, Client& client, uint32_t sequence, bool argumentsFollow = false,
                           uint8_t code = 0x38) {
        // These bytes end with this call, though a queued request is sent later. The result tells
        // only whether the request was taken; its outcome comes through Client::complete.
        const Bytes r = request(code);
        return controller.submit(client, sequence, r.data(), r.size(), argumentsFollow);
    }

    // Both members outlive the links, which are locals of the test bodies.
    LinkLibrary library_;
    Audit audit_;
};

TEST_F(ControllerLinkTest, TheLibraryGetsTheCallersCapacityAndCodeAndItsAnswerComesBackAsItIs) {
    struct Case {
        const char* name;
        ScriptedStep step;
        uint16_t capacity;
        uint16_t status;
        size_t replyBytes;  // from offset 2 on
    };
    // A scripted reply has 9 bytes before its data, and the client gets it from offset 2 on: 3
    // data bytes give 12 - 2 = 10. At capacity 124, 115 data bytes just fit (124, so 122
    // delivered) and 116 do not. A false length of 200 or 3 passes the library, so the link itself
    // has to refuse it. With capacity 4000 the library places all 125 bytes, and again the link
    // refuses.
    const Case cases[] = {
        {"a reply after five \"not yet\"", {0, 5, 0, 3, 0}, 124, 0, 10},
        {"a controller's status", {0, 0, 0x0102, 0, 0}, 124, 0x0102, 0},
        {"a link failure", {0, 2, OLMIX_LINK_CONNECT_FAILED, 0, 0}, 124, OLMIX_LINK_CONNECT_FAILED, 0},
        {"a reply at the capacity", {0, 0, 0, 115, 0}, 124, 0, 122},
        {"a reply beyond it: the library's status", {0, 0, 0, 116, 0}, 124, OLMIX_LINK_REPLY_TOO_LARGE, 0},
        {"a reply whose length says more than the capacity", {0, 0, 0, 1, 200}, 124, OLMIX_LINK_REPLY_TOO_LARGE, 0},
        {"a reply whose length says less than a header", {0, 0, 0, 1, 3}, 124, OLMIX_LINK_MALFORMED_FRAME, 0},
        {"a large capacity, a reply beyond what the bridge carries",
         {0, 0, 0, 116, 0},
         4000,
         OLMIX_LINK_REPLY_TOO_LARGE,
         0},
    };
    for (const Case& c : cases) {
        play({c.step});
        auto controller = link();
        Client client;
        ASSERT_EQ(submit(*controller, client, 42, true), 0) << c.name;
        // The code is not the request's own reply code, 0x68, so the check below shows that the
        // caller's value passes through with all 32 bits.
        controller->arguments(client, 42, c.capacity, 0xA1B2C3D4);
        const auto done = client.wait_for(1);
        ASSERT_EQ(done.size(), 1u) << c.name;
        EXPECT_EQ(done[0].sequence, 42u) << c.name;
        EXPECT_EQ(done[0].status, c.status) << c.name;
        EXPECT_EQ(done[0].reply.size(), c.replyBytes) << c.name;
        // Seven bytes from offset 2 are header, so only a longer reply ends in a data byte.
        if (c.replyBytes > 7) {
            EXPECT_EQ(done[0].reply.back(), 0) << c.name;  // request number 0's
        }
        const ScriptedCalls seen = calls();
        EXPECT_EQ(seen.lastHandle, 7u) << c.name;
        EXPECT_EQ(seen.lastCapacity, c.capacity) << c.name;
        EXPECT_EQ(seen.lastExpectedCode, 0xA1B2C3D4u) << c.name;
        // Each "not yet" costs one poll and the answer one more: notYet = 5 makes 6 receives. This
        // holds because these steps have no delay, which would add polls.
        EXPECT_EQ(seen.receives, c.step.notYet + 1) << c.name;
    }
}

TEST_F(ControllerLinkTest, WithoutReceiveArgumentsTheLibraryGetsTheLargestCapacityAndTheRequestsReplyCode) {
    play({{0, 0, 0, 1, 0}});
    auto controller = link();
    Client client;
    ASSERT_EQ(submit(*controller, client, 1), 0);
    ASSERT_EQ(client.wait_for(1).size(), 1u);
    EXPECT_EQ(calls().lastCapacity, kLargestCapacity);
    // 0x38 + 0x30, the reply code of a read.
    EXPECT_EQ(calls().lastExpectedCode, 0x68u);
}

// The first reply comes after its time-out: dropped, and the second request
// gets its own (its data bytes carry its number, 1).
TEST_F(ControllerLinkTest, AReplyAfterItsTimeOutIsDrainedAndNeverReachesTheNextRequest) {
    // Step 0 is ready at 250 ms, well past the 150 ms allowed; step 1 is ready as soon as it is
    // sent.
    play({{250, 0, 0, 1, 0}, {0, 0, 0, 1, 0}});
    auto controller = link(false, 150ms);
    Client client;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(submit(*controller, client, 1), 0);
    ASSERT_EQ(submit(*controller, client, 2), 0);
    const auto done = client.wait_for(2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, OLMIX_LINK_TIMEOUT);
    // The library hands out the oldest reply on a handle first, so the second outcome cannot come
    // before the first reply is taken at 250 ms. The second request still succeeds, so its 150 ms
    // cannot run from its submit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(done[1].status, 0);
    ASSERT_EQ(done[1].reply.size(), 8u);
    // The first request's reply would end in 0 here.
    EXPECT_EQ(done[1].reply.back(), 1);
    EXPECT_EQ(controller->late_replies(), 1u);
}

TEST_F(ControllerLinkTest, ReceiveArgumentsThatNeverComeEndTheExchangeInItsTimeOut) {
    play({{0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}});
    auto controller = link(false, 100ms);
    Client client;
    ASSERT_EQ(submit(*controller, client, 1, true), 0);
    ASSERT_EQ(submit(*controller, client, 2, true), 0);
    // Well inside the 100 ms, so the first exchange is still waiting for its arguments.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls().receives, 0u);  // the library is not polled without them
    // These are for the second request while the first still holds the link, so they have to be
    // kept until its turn comes.
    controller->arguments(client, 2, 124, 0x68);
    const auto done = client.wait_for(2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, OLMIX_LINK_TIMEOUT);
    EXPECT_EQ(done[1].status, 0);
    ASSERT_EQ(done[1].reply.size(), 8u);
    // Number 1 shows that the first request was sent, as number 0, and that its unpolled reply was
    // drained before this one was taken.
    EXPECT_EQ(done[1].reply.back(), 1);
}

TEST_F(ControllerLinkTest, WritesReachTheLibraryOnlyWhenAllowed) {
    for (const bool writes : {false, true}) {
        // An empty script stands for one step: status 0 and one data byte, at once.
        play({});
        auto controller = link(writes);
        Client client;
        // The refusal is submit's own result and brings no outcome, so the wait below is for one
        // outcome less when writes are off.
        EXPECT_EQ(submit(*controller, client, 1, false, 0x39), writes ? 0 : OLMIX_LINK_WRITE_REFUSED);
        EXPECT_EQ(submit(*controller, client, 2), 0);
        const auto done = client.wait_for(writes ? 2 : 1);
        ASSERT_EQ(done.size(), writes ? 2u : 1u);
        for (const Finished& f : done) EXPECT_EQ(f.status, 0);
        EXPECT_EQ(calls().sends, writes ? 2u : 1u);
        // The read goes last in both rounds, so this is 0x38 whether or not the write was sent.
        EXPECT_EQ(calls().lastRequestCode, 0x38);
    }
}

TEST_F(ControllerLinkTest, RequestsThatAreNoWholeRequestNeverReachTheLibrary) {
    play({});
    auto controller = link(true);
    Client client;
    Bytes lengthTooLong = request(0x38);
    lengthTooLong[2] = 21;
    // The length 4 agrees with the four bytes passed, but they end before the code at offset 4.
    const Bytes tooShort = {0, 0, 4, 0};
    EXPECT_EQ(controller->submit(client, 1, lengthTooLong.data(), lengthTooLong.size(), false),
              OLMIX_LINK_MALFORMED_FRAME);
    EXPECT_EQ(controller->submit(client, 2, tooShort.data(), tooShort.size(), false), OLMIX_LINK_MALFORMED_FRAME);
    EXPECT_EQ(calls().sends, 0u);
}

TEST_F(ControllerLinkTest, AFullQueueRefusesAtOnceAndServesTheQueuedInArrivalOrder) {
    // The 300 ms of the first request leave time to fill the queue before a place comes free.
    // Requests past the second step play that step again.
    play({{300, 0, 0, 1, 0}, {0, 0, 0, 1, 0}});
    auto controller = link(false, 2000ms);
    Client client;
    ASSERT_EQ(submit(*controller, client, 0), 0);
    while (calls().sends == 0) std::this_thread::sleep_for(1ms);  // under way
    // The wait above lets the first request leave the queue, so exactly kQueueDepth more fit.
    for (uint32_t k = 1; k <= kQueueDepth; ++k) ASSERT_EQ(submit(*controller, client, k), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(submit(*controller, client, 999), OLMIX_LINK_BUSY);
    // Far below the 300 ms that the first request takes, so submit did not wait for a place.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
    const auto done = client.wait_for(kQueueDepth + 1);
    ASSERT_EQ(done.size(), kQueueDepth + 1);
    for (uint32_t k = 0; k <= kQueueDepth; ++k) {
        EXPECT_EQ(done[k].sequence, k);
        EXPECT_EQ(done[k].status, 0);
        ASSERT_EQ(done[k].reply.size(), 8u);
        // Sent in arrival order, sequence k is also the library's request k. The data byte carries
        // only the low byte of that number, hence the cast.
        EXPECT_EQ(done[k].reply.back(), static_cast<uint8_t>(k));
    }
}

// A client gone with one request under way and one queued: the first runs
// to its end unseen, the second is never sent.
TEST_F(ControllerLinkTest, AForgottenClientGetsNothingAndLeavesNoReplyForTheNext) {
    play({{100, 0, 0, 1, 0}, {0, 0, 0, 1, 0}});
    auto controller = link();
    Client gone, next;
    ASSERT_EQ(submit(*controller, gone, 1), 0);
    ASSERT_EQ(submit(*controller, gone, 2), 0);
    while (calls().sends == 0) std::this_thread::sleep_for(1ms);
    // Called only once a send is seen; before that, both requests could still be queued and
    // neither would be sent.
    controller->forget(gone);
    // The same sequence as the gone client's first request: a sequence counts only within its
    // client.
    ASSERT_EQ(submit(*controller, next, 1), 0);
    const auto done = next.wait_for(1);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0].reply.size(), 8u);
    // Number 0 was the gone client's first request. Had its second been sent too, this reply would
    // end in 2.
    EXPECT_EQ(done[0].reply.back(), 1);
    // The first request had to end before the next client's could be answered, so a stray outcome
    // would be here by now.
    EXPECT_TRUE(gone.wait_for(0).empty());
    EXPECT_EQ(calls().sends, 2u);
}

}  // namespace
