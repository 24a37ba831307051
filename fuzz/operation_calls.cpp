// SPDX-License-Identifier: MIT
// The link library's two entry points, scripted by the call that
// operation_calls.h reads, and the rules that the call is held to.
#include "operation_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "olmix/olmix.h"

namespace operation_calls {

namespace {

using every_operation::Arguments;
using every_operation::Copy;
using every_operation::Limit;
using every_operation::Row;

// What the link library answers in one call, and what it saw.
struct LinkScript {
    uint16_t sendStatus = 0;
    // 0 to 3. LinkReceive answers 6 to that many polls, so 2 makes the third poll the one that
    // decides.
    uint8_t pendingPolls = 0;
    uint16_t receiveStatus = 0;
    uint8_t reply[1024] = {};
    size_t replySize = 0;  // bytes from offset 2 on

    size_t sends = 0;
    size_t receives = 0;
    bool replyPlaced = false;
    // Taken from the caller's buffer after the copy, not from `reply`: a short reply leaves later
    // bytes as the buffer held them, and the library reads those too.
    uint8_t replyCode = 0, statusHigh = 0, statusLow = 0;
    bool pollsAgreed = true;
    uint16_t capacity = 0;
    uint32_t expectedReplyCode = 0;
    LinkHandle link = 0;
    bool linkAgreed = true;
};
// Set only while a form runs, since the entry points receive nothing that leads to the script. It
// points into run_one's stack frame, so one call runs at a time, and LinkSend and LinkReceive must
// not be reached outside it.
LinkScript* current = nullptr;

[[noreturn]] void fail(const Row& row, const char* what, unsigned got, unsigned wanted) {
    std::fprintf(stderr, "%s: %s (got %u, wanted %u)\n", row.name, what, got, wanted);
    std::abort();
}

void check(bool ok, const Row& row, const char* what, unsigned got = 0, unsigned wanted = 0) {
    if (!ok) fail(row, what, got, wanted);
}

}  // namespace

void run_one(Input& in, LinkHandle link, const Form& form) {
    const Row& row = every_operation::kRows[in.u8() % std::size(every_operation::kRows)];
    Arguments a;
    // Each read is its own statement: the order of the reads is the input layout, and changing it
    // gives saved inputs another meaning.
    a.mode = in.u32();
    a.objectCode = in.u32();
    a.index = in.u32();
    a.count = in.u32();
    a.value1 = in.u32();
    a.value2 = in.u32();
    a.value3 = in.u32();

    // Exactly the entries that the count asks for; none for a count over the
    // limit, which must be refused unread.
    const size_t entries = every_operation::list_entries(a.count);
    std::unique_ptr<ObjectRef[]> list(new ObjectRef[entries]);
    for (size_t k = 0; k < entries; ++k) list[k] = {in.u16(), in.u16(), in.u16()};
    a.list = list.get();

    const size_t textLength = in.u8();
    std::unique_ptr<char[]> text(new char[textLength + 1]);
    in.bytes(reinterpret_cast<uint8_t*>(text.get()), textLength);
    // A zero among the bytes read ends the text earlier; without one, this terminator is the
    // buffer's last byte.
    text[textLength] = '\0';
    a.text = text.get();

    LinkScript script;
    script.sendStatus = in.u16();
    script.pendingPolls = in.u8() % 4;
    script.receiveStatus = in.u16();
    if (script.receiveStatus == 6) script.receiveStatus = 7;  // 6 is "not yet", scripted by the polls
    // Offsets 0 and 1 hold the capacity, so a row with capacity 124 leaves at most 122 bytes. The
    // result must also fit `reply`, which bounds a row's capacity at 1026.
    script.replySize = std::min<size_t>(in.u16(), row.capacity - 2u);
    script.link = link;
    in.bytes(script.reply, script.replySize);
    current = &script;

    // Exactly the room that the header documents, filled with a pattern to
    // tell whether the call wrote it.
    const size_t recordBytes = row.recordBytes(a);
    std::unique_ptr<uint8_t[]> records(new uint8_t[recordBytes]);
    std::memset(records.get(), 0xA5, recordBytes);
    const std::vector<uint8_t> before(records.get(), records.get() + recordBytes);

    const uint16_t status = form(row, a, records.get());
    current = nullptr;

    check(script.linkAgreed, row, "called the link library with another link");
    const bool untouched = std::equal(before.begin(), before.end(), records.get());
    // Only the low 16 bits select the mode, as in transfer: 0x10002 counts as 2. An operation
    // without a mode sends and receives, which is 0.
    const uint16_t mode = row.hasMode ? static_cast<uint16_t>(a.mode) : 0;
    // The request code plus 0x30: 0x39 gives 0x69 for a write, 0x38 gives 0x68 for a read.
    const unsigned wantedCode = row.write ? 0x69 : 0x68;

    if (script.sends == 0 && script.receives == 0 && mode != 2) {
        // Only an argument limit stops a call before the link library.
        check(row.limit != Limit::None, row, "returned without calling the link library", status);
        const uint16_t limitStatus = row.limit == Limit::TextLength ? OLMIX_STATUS_TEXT_LIMIT : OLMIX_STATUS_LIST_LIMIT;
        check(status == limitStatus, row, "limit status", status, limitStatus);
        check(untouched, row, "records written on a refused call");
        return;
    }
    if (mode == 2) {
        check(script.sends == 0, row, "mode 2 sent");
        if (script.receives == 0) {
            check(row.limit != Limit::None, row, "mode 2 returned without receiving", status);
            check(untouched, row, "records written on a refused call");
            return;
        }
    } else {
        check(script.sends == 1, row, "sends", static_cast<unsigned>(script.sends), 1);
        // One comparison serves both cases: a send-only call gets here with a send status of 0 or
        // a failure, and returns it either way.
        if (script.sendStatus != 0 || mode == 1) {
            const uint16_t wanted = script.sendStatus;
            check(status == wanted, row, "status after the send", status, wanted);
            check(script.receives == 0, row, "received after a failed or send-only call");
            check(untouched, row, "records written without a reply");
            return;
        }
    }

    check(script.pollsAgreed, row, "polls changed capacity or expected reply code");
    check(script.capacity == row.capacity, row, "capacity", script.capacity, row.capacity);
    check(script.expectedReplyCode == wantedCode, row, "expected reply code", script.expectedReplyCode, wantedCode);
    // Each "not yet" costs one poll and one more brings the answer: 3 pending polls make 4
    // receives.
    check(script.receives == script.pendingPolls + 1u, row, "polls", static_cast<unsigned>(script.receives),
          script.pendingPolls + 1u);
    if (!script.replyPlaced) {
        check(status == script.receiveStatus, row, "status after a failed receive", status, script.receiveStatus);
        check(untouched, row, "records written after a failed receive");
        return;
    }
    // The wrong code itself becomes the status. An operation that copies before it checks may
    // already have written the records, so only the others must leave them alone.
    if (script.replyCode != wantedCode) {
        check(status == script.replyCode, row, "status for a wrong reply code", status, script.replyCode);
        if (row.copy != Copy::ThenCheck) check(untouched, row, "records written for a wrong reply code");
        return;
    }
    // With high byte 0x12 and low byte 0x34 a pair gives 0x1234, a byte status 0x34.
    const unsigned wanted = row.pairStatus ? (script.statusHigh << 8 | script.statusLow) : script.statusLow;
    check(status == wanted, row, "controller status", status, wanted);
    if (row.copy == Copy::Nothing) check(untouched, row, "records written by an operation that copies nothing");
}

}  // namespace operation_calls

using operation_calls::current;

extern "C" uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request) {
    ++current->sends;
    if (link != current->link) current->linkAgreed = false;
    // Every byte that the request's length counts must be readable.
    const auto* bytes = static_cast<const uint8_t*>(request);
    // Little-endian at offset 2: a block write's 118 arrives as 0x76, 0x00.
    const size_t length = bytes[2] | (bytes[3] << 8);
    uint8_t sum = 0;
    for (size_t k = 0; k < length; ++k) sum = static_cast<uint8_t>(sum + bytes[k]);
    // The volatile store keeps the compiler from dropping the loop, and with it the reads that the
    // address sanitizer watches.
    volatile uint8_t keep = sum;
    (void)keep;
    return current->sendStatus;
}

extern "C" uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode) {
    operation_calls::LinkScript& s = *current;
    if (link != s.link) s.linkAgreed = false;
    auto* bytes = static_cast<uint8_t*>(reply);
    const uint16_t capacity = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    // The first poll sets the values that later polls must repeat. The count already includes this
    // poll when it is compared with pendingPolls below.
    if (s.receives++ == 0) {
        s.capacity = capacity;
        s.expectedReplyCode = expectedReplyCode;
    } else if (capacity != s.capacity || expectedReplyCode != s.expectedReplyCode) {
        s.pollsAgreed = false;
    }
    if (s.receives <= s.pendingPolls) return 6;
    // A failure leaves the buffer as it was and replyPlaced false, which run_one takes as the sign
    // of a failed receive.
    if (s.receiveStatus != 0) return s.receiveStatus;
    // Within the capacity that the buffer announces, however long the reply
    // says it is.
    const size_t n = std::min<size_t>(s.replySize, capacity >= 2 ? capacity - 2u : 0);
    std::memcpy(bytes + 2, s.reply, n);
    s.replyPlaced = true;
    s.replyCode = bytes[4];
    s.statusHigh = bytes[6];
    s.statusLow = bytes[8];
    return 0;
}
