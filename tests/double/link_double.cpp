#include "link_double.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#if !defined(_WIN32)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

struct ReceiveScript {
    uint32_t pending;
    uint16_t status;
    std::vector<uint8_t> image;
};

struct Sent {
    uint32_t link;
    const void* address;
    std::vector<uint8_t> bytes;
    int byteBehind;
};

std::mutex guard;
std::deque<uint16_t> sendScript;
std::deque<ReceiveScript> receiveScript;
std::vector<Sent> sent;
std::vector<LinkDoubleReceive> received;
std::atomic<size_t> yields{0};
bool recordByteBehind = false;

}  // namespace

#if !defined(_WIN32)
// Interposes the C library's sched_yield for the library under test, so the
// tests can count the zero-length sleeps between polls.
extern "C" __attribute__((visibility("default"))) int sched_yield() noexcept {
    yields.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_sched_yield));
}
#endif

LINK_DOUBLE_API void link_double_reset() {
    std::lock_guard lock(guard);
    sendScript.clear();
    receiveScript.clear();
    sent.clear();
    received.clear();
    yields = 0;
    recordByteBehind = false;
}

LINK_DOUBLE_API void link_double_script_send(uint16_t status) {
    std::lock_guard lock(guard);
    sendScript.push_back(status);
}

LINK_DOUBLE_API void link_double_script_receive(uint32_t pending, uint16_t status, const uint8_t* image,
                                                size_t size) {
    std::lock_guard lock(guard);
    receiveScript.push_back({pending, status, std::vector<uint8_t>(image, image + size)});
}

LINK_DOUBLE_API size_t link_double_send_count() {
    std::lock_guard lock(guard);
    return sent.size();
}

LINK_DOUBLE_API size_t link_double_receive_count() {
    std::lock_guard lock(guard);
    return received.size();
}

LINK_DOUBLE_API size_t link_double_yield_count() { return yields.load(); }

LINK_DOUBLE_API size_t link_double_request(size_t i, uint8_t* out, size_t room, uint32_t* link) {
    std::lock_guard lock(guard);
    if (i >= sent.size()) return 0;
    const auto& s = sent[i];
    const size_t n = std::min(room, s.bytes.size());
    std::memcpy(out, s.bytes.data(), n);
    if (link) *link = s.link;
    return s.bytes.size();
}

LINK_DOUBLE_API const void* link_double_request_address(size_t i) {
    std::lock_guard lock(guard);
    return i < sent.size() ? sent[i].address : nullptr;
}

LINK_DOUBLE_API void link_double_record_byte_behind() {
    std::lock_guard lock(guard);
    recordByteBehind = true;
}

LINK_DOUBLE_API int link_double_request_byte_behind(size_t i) {
    std::lock_guard lock(guard);
    return i < sent.size() ? sent[i].byteBehind : -1;
}

LINK_DOUBLE_API LinkDoubleReceive link_double_receive(size_t i) {
    std::lock_guard lock(guard);
    return i < received.size() ? received[i] : LinkDoubleReceive{};
}

extern "C" LINK_DOUBLE_EXPORT uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request) {
    const auto* bytes = static_cast<const uint8_t*>(request);
    const size_t length = std::min<size_t>(1024, static_cast<size_t>(bytes[2] | (bytes[3] << 8)));
    std::lock_guard lock(guard);
    const int behind = recordByteBehind ? bytes[length] : -1;
    sent.push_back({link, request, std::vector<uint8_t>(bytes, bytes + length), behind});
    if (sendScript.empty()) return 0;
    const uint16_t status = sendScript.front();
    sendScript.pop_front();
    return status;
}

extern "C" LINK_DOUBLE_EXPORT uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply,
                                                                  uint32_t expectedReplyCode) {
    auto* bytes = static_cast<uint8_t*>(reply);
    std::lock_guard lock(guard);
    received.push_back({link, static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)), expectedReplyCode});
    if (receiveScript.empty()) return 0xEEEE;  // an unscripted receive fails rather than hangs
    auto& script = receiveScript.front();
    if (script.pending > 0) {
        --script.pending;
        return 6;
    }
    const uint16_t status = script.status;
    if (status == 0 && script.image.size() > 2) {
        std::memcpy(bytes + 2, script.image.data() + 2, script.image.size() - 2);
    }
    receiveScript.pop_front();
    return status;
}
