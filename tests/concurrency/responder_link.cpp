// SPDX-License-Identifier: MIT
#include "responder_link.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "olmix/olmix.h"

namespace {

// A link's state, locked by its own mutex: threads on different links share
// nothing here, so this stand-in adds no ordering between them that could
// hide a race inside the library from the thread sanitizer.
struct Link {
    std::mutex guard;
    std::vector<std::vector<uint8_t>> requests;
    uint32_t replies = 0;
    bool polling = false;
    uint32_t pendingPolls = 0;
};

std::array<Link, responder::kLinks> links;

Link& slot(uint32_t link) { return links[link % responder::kLinks]; }

uint16_t u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

}  // namespace

namespace responder {

void reset() {
    for (Link& l : links) {
        std::lock_guard lock(l.guard);
        l.requests.clear();
        l.replies = 0;
        l.polling = false;
    }
}

std::vector<std::vector<uint8_t>> requests(uint32_t link) {
    Link& l = slot(link);
    std::lock_guard lock(l.guard);
    return l.requests;
}

size_t replies(uint32_t link) {
    Link& l = slot(link);
    std::lock_guard lock(l.guard);
    return l.replies;
}

}  // namespace responder

extern "C" uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request) {
    const auto* bytes = static_cast<const uint8_t*>(request);
    Link& l = slot(link);
    std::lock_guard lock(l.guard);
    l.requests.emplace_back(bytes, bytes + u16(bytes + 2));
    return 0;
}

// Reply r of link L: r % 3 polls answer "not yet"; every 13th reply fails,
// every 7th carries the wrong code; the length varies so that lists carry 0
// to 28 values; every data byte depends on L, r and its offset.
extern "C" uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode) {
    Link& l = slot(link);
    std::lock_guard lock(l.guard);
    const uint32_t r = l.replies;
    if (!l.polling) {
        l.polling = true;
        l.pendingPolls = r % 3;
    }
    if (l.pendingPolls > 0) {
        --l.pendingPolls;
        return 6;
    }
    l.polling = false;
    ++l.replies;
    if (r % 13 == 12) return 0x0107;

    auto* bytes = static_cast<uint8_t*>(reply);
    const size_t capacity = u16(bytes);
    for (size_t k = 9; k < capacity; ++k) bytes[k] = static_cast<uint8_t>(k * 7 + link * 31 + r * 13);
    const size_t length = std::min<size_t>(capacity - 4, 5 + 4 * (r % 30));
    bytes[2] = static_cast<uint8_t>(length);
    bytes[3] = static_cast<uint8_t>(length >> 8);
    bytes[4] = static_cast<uint8_t>(r % 7 == 6 ? expectedReplyCode ^ 1 : expectedReplyCode);
    bytes[6] = static_cast<uint8_t>(r % 5 == 0 ? 0 : link);
    bytes[8] = static_cast<uint8_t>(r % 5 == 0 ? 0 : r);
    return 0;
}
