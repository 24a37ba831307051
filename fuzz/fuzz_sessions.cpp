// SPDX-License-Identifier: MIT
// Drives every operation's session export (operation_calls.h) on sessions
// laid out in odd memory: at any offset from an aligned start and with any
// size claimed for it, held to OLMIX_SessionInit's rules: a session exactly
// when the memory is aligned and at least OLMIX_SessionSize() bytes, and no
// byte written outside the session's own OLMIX_SessionSize() bytes (the
// memory is allocated to just that, so the address sanitizer reports any
// access beyond, whatever size is claimed).
//
// Input: for each of two sessions u8 offset (low 4 bits) and u32 claimed
// size (as an offset from OLMIX_SessionSize() when its top bit is clear);
// then up to eight calls (operation_calls.h), each behind a u8 whose low bit
// picks the session and whose bit 1 lays that session out afresh before the
// call (a session started over).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "operation_calls.h"

namespace {

[[noreturn]] void fail(const char* what, size_t got) {
    std::fprintf(stderr, "OLMIX_SessionInit: %s (%zu)\n", what, got);
    std::abort();
}

struct SessionMemory {
    LinkHandle link = 0;
    size_t offset = 0;
    uint32_t claimed = 0;
    std::unique_ptr<uint8_t[]> block;
    OlmixSession* session = nullptr;

    // Lays the session out; false when OLMIX_SessionInit rightly refused it.
    bool lay_out() {
        const uint32_t needed = OLMIX_SessionSize();
        uint8_t* memory = block.get() + offset;
        const bool aligned = reinterpret_cast<uintptr_t>(memory) % OLMIX_SESSION_ALIGNMENT == 0;
        const bool fits = claimed >= needed;
        std::memset(block.get(), 0xA5, offset + needed);
        session = OLMIX_SessionInit(memory, claimed, link);
        if ((session != nullptr) != (aligned && fits)) fail("session given or refused against the rule", offset);
        if (session && static_cast<void*>(session) != memory) fail("session not at its memory", offset);
        for (size_t k = 0; k < offset; ++k) {
            if (block[k] != 0xA5) fail("wrote before the session's memory", k);
        }
        if (!session) {
            for (size_t k = offset; k < offset + needed; ++k) {
                if (block[k] != 0xA5) fail("wrote into refused memory", k);
            }
        }
        return session != nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    operation_calls::Input in(data, size);
    const uint32_t needed = OLMIX_SessionSize();
    if (needed == 0 || needed % OLMIX_SESSION_ALIGNMENT != 0)
        fail("session size not a multiple of the alignment", needed);
    SessionMemory sessions[2];
    for (size_t k = 0; k < 2; ++k) {
        SessionMemory& s = sessions[k];
        s.link = static_cast<LinkHandle>(k + 1);
        s.offset = in.u8() % 16;
        const uint32_t claim = in.u32();
        s.claimed = claim & 0x80000000u ? claim & 0x7FFFFFFFu : needed + static_cast<int16_t>(claim);
        // new[] aligns to the largest fundamental alignment, at least the session's.
        s.block.reset(new uint8_t[s.offset + needed]);
        if (!s.lay_out()) return 0;
    }
    for (int call = 0; call < 8 && !in.empty(); ++call) {
        const uint8_t pick = in.u8();
        SessionMemory& s = sessions[pick & 1];
        if ((pick & 2) && !s.lay_out()) fail("laying out a session again refused", s.offset);
        operation_calls::run_one(
            in, s.link, [&s](const every_operation::Row& row, const every_operation::Arguments& a, void* records) {
                return row.sessionCall(s.session, a, records);
            });
    }
    return 0;
}
