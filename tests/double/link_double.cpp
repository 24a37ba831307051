// SPDX-License-Identifier: MIT
#include "link_double.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// One scripted answer for LinkReceive, used from the front of its queue. With pending 2 and status
// 0, two polls return 6 and leave the entry in place; the third copies the image, removes the
// entry and returns 0.
struct ReceiveScript {
    uint32_t pending;
    uint16_t status;
    std::vector<uint8_t> image;
};

// One LinkSend call as it was seen. The bytes are a copy, so they outlast the caller's buffer; the
// address is kept only as a value to compare and is not read through later.
struct Sent {
    uint32_t link;
    const void* address;
    std::vector<uint8_t> bytes;
    int byteBehind;
};

// Held for every access to the two scripts, the two logs and recordByteBehind. The yield counter
// is atomic instead, so counting a yield does not take this lock.
std::mutex guard;
std::deque<uint16_t> sendScript;
std::deque<ReceiveScript> receiveScript;
std::vector<Sent> sent;
std::vector<LinkDoubleReceive> received;
std::atomic<size_t> yields{0};
bool recordByteBehind = false;

}  // namespace

#if defined(_WIN32)
// The module definition exports the entry points at their ordinals.
#define LINK_DOUBLE_ENTRY_POINT

namespace {

// Only zero-length sleeps count as yields. The Sleep call below still reaches the system, because
// only the import table of the module given to count_sleeps_of is changed, not this one's.
VOID WINAPI counting_sleep(DWORD milliseconds) {
    if (milliseconds == 0) yields.fetch_add(1, std::memory_order_relaxed);
    Sleep(milliseconds);
}

// A DLL's calls of Sleep go through its import address table, which the
// loader fills; pointing that entry at counting_sleep lets the tests count the
// zero-length sleeps of the library under test, as interposition does on
// Linux. The library may load the entry once before it polls, so this runs
// at every reset, not at the first poll.
void count_sleeps_of(HMODULE module) {
    if (!module) return;
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    // The descriptor array has no count; an entry whose Name is zero ends it.
    for (auto* dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name;
         ++dll) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + dll->Name), "KERNEL32.dll") != 0) continue;
        // The loader overwrites FirstThunk with function addresses, so names have to come from
        // OriginalFirstThunk. The two arrays run in parallel and must advance together.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name record to follow.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const auto counting = reinterpret_cast<ULONG_PTR>(&counting_sleep);
            // A slot that already points at counting_sleep is passed over, so repeated resets
            // change it only once.
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "Sleep") != 0 ||
                slots->u1.Function == counting) {
                continue;
            }
            DWORD protection = 0;
            // Import slots may lie in read-only memory, so the page is made writable for this one
            // store and then gets its former protection back.
            if (VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) {
                slots->u1.Function = counting;
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            }
        }
    }
}

}  // namespace
#else
#define LINK_DOUBLE_ENTRY_POINT LINK_DOUBLE_EXPORT

// Interposes the C library's sched_yield for the library under test, so the
// tests can count the zero-length sleeps between polls.
extern "C" __attribute__((visibility("default"))) int sched_yield() noexcept {
    yields.fetch_add(1, std::memory_order_relaxed);
    // Goes straight to the system call, since calling sched_yield by name here would call this
    // function again.
    return static_cast<int>(syscall(SYS_sched_yield));
}
#endif

LINK_DOUBLE_API void link_double_reset() {
#if defined(_WIN32)
    count_sleeps_of(GetModuleHandleA("olmix.dll"));
#endif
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

// The image is laid out as a whole reply, but its first two bytes are never delivered. The rest
// must fit the buffer that the receiving caller passes.
LINK_DOUBLE_API void link_double_script_receive(uint32_t pending, uint16_t status, const uint8_t* image, size_t size) {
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

// Returns the request's full length even when less was copied: 40 bytes with room for 16 copies 16
// and returns 40. Past the end of the log it returns 0 and leaves out and link untouched.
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

// A recorded byte is 0 to 255, so -1 means that recording was off for that send or that there is
// no such request.
LINK_DOUBLE_API int link_double_request_byte_behind(size_t i) {
    std::lock_guard lock(guard);
    return i < sent.size() ? sent[i].byteBehind : -1;
}

LINK_DOUBLE_API LinkDoubleReceive link_double_receive(size_t i) {
    std::lock_guard lock(guard);
    return i < received.size() ? received[i] : LinkDoubleReceive{};
}

extern "C" LINK_DOUBLE_ENTRY_POINT uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request) {
    const auto* bytes = static_cast<const uint8_t*>(request);
    // The length is read from bytes 2 and 3, low byte first, and capped at 1024: 0x2C, 0x01 gives
    // 300.
    const size_t length = std::min<size_t>(1024, static_cast<size_t>(bytes[2] | (bytes[3] << 8)));
    std::lock_guard lock(guard);
    // Reads one byte past the counted length, so it happens only on demand, when the caller's
    // buffer is known to extend that far.
    const int behind = recordByteBehind ? bytes[length] : -1;
    sent.push_back({link, request, std::vector<uint8_t>(bytes, bytes + length), behind});
    if (sendScript.empty()) return 0;
    const uint16_t status = sendScript.front();
    sendScript.pop_front();
    return status;
}

extern "C" LINK_DOUBLE_ENTRY_POINT uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply,
                                                                   uint32_t expectedReplyCode) {
    auto* bytes = static_cast<uint8_t*>(reply);
    std::lock_guard lock(guard);
    // Logged before the script is consulted, so polls answered with 6 and unscripted ones count as
    // receives too.
    received.push_back({link, static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)), expectedReplyCode});
    if (receiveScript.empty()) return 0xEEEE;  // an unscripted receive fails rather than hangs
    auto& script = receiveScript.front();
    if (script.pending > 0) {
        --script.pending;
        return 6;
    }
    // Copied out because pop_front destroys the entry that script refers to.
    const uint16_t status = script.status;
    // Bytes 0 and 1 keep what the caller put there, and a nonzero status leaves the whole reply
    // buffer unchanged.
    if (status == 0 && script.image.size() > 2) {
        std::memcpy(bytes + 2, script.image.data() + 2, script.image.size() - 2);
    }
    receiveScript.pop_front();
    return status;
}
