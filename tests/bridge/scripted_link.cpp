// SPDX-License-Identifier: MIT
#include "scripted_link.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A request sent and not yet answered. `number` picks its step and fills its data bytes; `notYet`
// is its own countdown, so requests that share the last step do not use up each other's polls.
struct Outstanding {
    uint32_t handle;
    uint32_t number;
    uint8_t requestCode;
    Clock::time_point ready;
    uint32_t notYet;
};

// All state is guarded by mutex, since the test and the bridge may call from different threads.
// `steps` is never empty: step() relies on that.
struct Script {
    std::mutex mutex;
    std::vector<ScriptedStep> steps{ScriptedStep{0, 0, 0, 1, 0}};
    std::vector<Outstanding> outstanding;  // oldest first
    uint32_t sent = 0;
    ScriptedCalls calls{};
};

Script& script() {
    static Script s;
    return s;
}

// Call with the mutex held; the reference lasts until the next ScriptedLinkPlay. With two steps,
// request 5 plays step 1.
const ScriptedStep& step(Script& s, uint32_t number) {
    return s.steps[number < s.steps.size() ? number : s.steps.size() - 1];
}

}  // namespace

extern "C" {

SCRIPTED_LINK_API uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    const uint8_t code = static_cast<const uint8_t*>(request)[4];
    ++s.calls.sends;
    s.calls.lastHandle = link;
    s.calls.lastRequestCode = code;
    // Looked up before s.sent++ below, so the step and the stored number belong to the same
    // request.
    const ScriptedStep& st = step(s, s.sent);
    s.outstanding.push_back({link, s.sent++, code, Clock::now() + std::chrono::milliseconds(st.delayMs), st.notYet});
    return 0;
}

SCRIPTED_LINK_API uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    uint8_t* r = static_cast<uint8_t*>(reply);
    // The caller puts its capacity in the reply's first two bytes, low byte first: 0x7C, 0x00 is
    // 124.
    const uint16_t capacity = static_cast<uint16_t>(r[0] | (r[1] << 8));
    ++s.calls.receives;
    s.calls.lastHandle = link;
    s.calls.lastCapacity = capacity;
    s.calls.lastExpectedCode = expectedReplyCode;
    // Read once, at the first receive, so the variable has to be set before then.
    static const char* const silent = std::getenv("OLMIX_SCRIPTED_LINK_SILENT");
    if (silent && std::strtoul(silent, nullptr, 10) == link) return 6;
    const auto mine = std::find_if(s.outstanding.begin(), s.outstanding.end(),
                                   [&](const Outstanding& o) { return o.handle == link; });
    if (mine == s.outstanding.end()) return 0xFE08;
    Outstanding& o = *mine;
    // Polls before the reply is ready do not count against notYet.
    if (Clock::now() < o.ready) return 6;
    if (o.notYet > 0) {
        --o.notYet;
        return 6;
    }
    const ScriptedStep& st = step(s, o.number);
    // Copied first, because the erase ends what `o` refers to.
    const uint32_t number = o.number;
    const uint8_t code = o.requestCode;
    // Gone whatever the answer: a status or a reply too large also uses up the request, and the
    // next receive takes the one after it.
    s.outstanding.erase(mine);
    if (st.status != 0) return st.status;
    const size_t size = 9u + st.dataBytes;
    if (size > capacity) return 0xFE03;
    // The length leaves out the first four bytes: one data byte makes 10 bytes in all and a length
    // of 6.
    const uint16_t length = st.lengthField != 0 ? st.lengthField : static_cast<uint16_t>(size - 4);
    r[2] = static_cast<uint8_t>(length);
    r[3] = static_cast<uint8_t>(length >> 8);
    r[4] = static_cast<uint8_t>(code + 0x30);
    std::memset(r + 5, 0, 4);
    std::memset(r + 9, static_cast<uint8_t>(number), st.dataBytes);
    return 0;
}

SCRIPTED_LINK_API uint16_t OLMIX_CALL OlmixLinkOpen(const char* address, LinkHandle* link) {
    // "scripted:7" opens handle 7; any other prefix is refused and leaves *link as it was.
    if (std::strncmp(address, "scripted:", 9) != 0) return 0xFE06;
    *link = static_cast<LinkHandle>(std::strtoul(address + 9, nullptr, 10));
    return 0;
}

SCRIPTED_LINK_API void OLMIX_CALL ScriptedLinkPlay(const ScriptedStep* steps, uint32_t n) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    // Copies the steps, so the caller's array may go. Replies still outstanding are dropped below,
    // and the next request is number 0 again.
    s.steps.assign(steps, steps + n);
    if (s.steps.empty()) s.steps.push_back(ScriptedStep{0, 0, 0, 1, 0});
    s.outstanding.clear();
    s.sent = 0;
    s.calls = {};
}

SCRIPTED_LINK_API void OLMIX_CALL ScriptedLinkCalls(ScriptedCalls* out) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    *out = s.calls;
}

}  // extern "C"
