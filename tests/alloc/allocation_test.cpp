// SPDX-License-Identifier: MIT
// No operation allocates from the heap, on any path of the exchange. This
// executable takes the place of the C library's allocator entry points and of
// the global operator new, so that every allocation in the process, those
// made inside libolmix and the C++ runtime included, passes through a
// counter. The link library here is a stand-in that allocates nothing
// itself, so whatever is counted during a call is the library's.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "every_operation.h"
#include "olmix/olmix.h"

// ---- the counting allocator ------------------------------------------------

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {
// Volatile: the compiler takes the allocator's entry points for functions
// that touch no global of the program, and would otherwise move these
// stores across them.
volatile bool counting = false;
volatile size_t allocations = 0;

void note() {
    if (counting) allocations = allocations + 1;
}

// The allocations made while `body` runs.
template <class Body>
size_t allocations_during(Body&& body) {
    allocations = 0;
    counting = true;
    body();
    counting = false;
    return allocations;
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
    note();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    note();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    note();
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t n) {
    note();
    return __libc_valloc(n);
}
void* pvalloc(size_t n) {
    note();
    return __libc_pvalloc(n);
}
void free(void* p) { __libc_free(p); }
}

// operator new would reach malloc anyway; replacing it keeps the count
// independent of how the C++ runtime was built.
void* operator new(size_t n) {
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

// ---- a link library that allocates nothing -----------------------------------

namespace {
struct Script {
    uint16_t sendStatus = 0;
    uint32_t pendingPolls = 0;
    uint16_t receiveStatus = 0;
    bool wrongReplyCode = false;
    uint8_t statusHigh = 0;
    uint8_t statusLow = 0;
};
Script script;
size_t sends = 0;
size_t receives = 0;
}  // namespace

extern "C" uint16_t OLMIX_CALL LinkSend(uint32_t, const void* request) {
    ++sends;
    const auto* bytes = static_cast<const uint8_t*>(request);
    const size_t length = bytes[2] | (bytes[3] << 8);
    volatile uint8_t last = length ? bytes[length - 1] : 0;  // the request is readable to its length
    (void)last;
    return script.sendStatus;
}

extern "C" uint16_t OLMIX_CALL LinkReceive(uint32_t, void* reply, uint32_t expectedReplyCode) {
    ++receives;
    if (script.pendingPolls > 0) {
        --script.pendingPolls;
        return 6;
    }
    if (script.receiveStatus != 0) return script.receiveStatus;
    auto* bytes = static_cast<uint8_t*>(reply);
    const size_t capacity = bytes[0] | (bytes[1] << 8);
    for (size_t k = 2; k < capacity; ++k) bytes[k] = static_cast<uint8_t>(k);
    bytes[2] = static_cast<uint8_t>(capacity - 4);  // the whole capacity
    bytes[3] = 0;
    bytes[4] = static_cast<uint8_t>(script.wrongReplyCode ? expectedReplyCode ^ 1 : expectedReplyCode);
    bytes[6] = script.statusHigh;
    bytes[8] = script.statusLow;
    return 0;
}

// ---- the tests ---------------------------------------------------------------

namespace {

using every_operation::Arguments;
using every_operation::kRows;
using every_operation::Row;

// One path through the exchange and the status that it ends with.
struct Path {
    const char* name;
    uint32_t mode;
    Script script;
    uint16_t (*expected)(const Row&);
    bool sends;
    bool receives;
};

uint16_t status_0x0102(const Row& row) { return row.pairStatus ? 0x0102 : 0x02; }

// The paths that every operation takes. The block write has no mode: it
// always sends, and receives whenever the send succeeds.
const Path kPaths[] = {
    {"send, three polls answered \"not yet\", reply",
     0,
     {0, 3, 0, false, 0, 0},
     [](const Row&) -> uint16_t { return 0; },
     true,
     true},
    {"send only", 1, {}, [](const Row&) -> uint16_t { return 0; }, true, false},
    {"receive only", 2, {}, [](const Row&) -> uint16_t { return 0; }, false, true},
    {"controller status", 0, {0, 0, 0, false, 1, 2}, status_0x0102, true, true},
    {"wrong reply code",
     0,
     {0, 0, 0, true, 0, 0},
     [](const Row& row) -> uint16_t { return row.write ? 0x68 : 0x69; },
     true,
     true},
    {"send fails", 0, {9, 0, 0, false, 0, 0}, [](const Row&) -> uint16_t { return 9; }, true, false},
    {"receive fails", 0, {0, 1, 9, false, 0, 0}, [](const Row&) -> uint16_t { return 9; }, true, true},
};

const ObjectRef kList[5] = {{1, 2, 1}, {3, 4, 1}, {5, 6, 2}, {7, 8, 2}, {9, 10, 2}};

Arguments usual_arguments() {
    Arguments a;
    a.objectCode = 17;
    a.index = 3;
    a.count = 5;  // five list entries, eight items; five counted entries; a count
    a.value1 = 0x11223344;
    a.value2 = 0x5566;
    a.value3 = 0x7788;
    a.list = kList;
    a.text = "G1 X10";
    return a;
}

alignas(16) uint8_t records[every_operation::kLargestRecords];

// Each operation in both forms: the classic export and the session export.
alignas(OLMIX_SESSION_ALIGNMENT) uint8_t sessionMemory[16384];
OlmixSession* session = nullptr;
enum class Form { Classic, Session };
const Form kForms[] = {Form::Classic, Form::Session};
const char* form_name(Form f) { return f == Form::Classic ? "classic export" : "session"; }

uint16_t call(Form form, const Row& row, const Arguments& a) {
    return form == Form::Classic ? row.call(1, a, records) : row.sessionCall(session, a, records);
}

TEST(Allocation, ASessionIsLaidOutWithoutAllocating) {
    uint32_t size = 0;
    EXPECT_EQ(allocations_during([&] { size = OLMIX_SessionSize(); }), 0u);
    ASSERT_LE(size, sizeof sessionMemory);
    EXPECT_EQ(allocations_during([&] { session = OLMIX_SessionInit(sessionMemory, size, 1); }), 0u);
    ASSERT_NE(session, nullptr);
}

TEST(Allocation, TheCounterSeesAllocationsMadeInsideSharedLibraries) {
    // strdup allocates inside the C library, std::string's constructor inside
    // the C++ runtime: the same kind of place as an allocation in libolmix.
    char* volatile copy = nullptr;
    EXPECT_GE(allocations_during([&] { copy = strdup("a text long enough to need memory"); }), 1u);
    free(copy);
    std::string* volatile text = nullptr;
    EXPECT_GE(allocations_during([&] { text = new std::string(200, 'x'); }), 2u);
    delete text;
}

TEST(Allocation, NoOperationAllocatesOnAnyPathOfTheExchange) {
    session = OLMIX_SessionInit(sessionMemory, OLMIX_SessionSize(), 1);
    ASSERT_NE(session, nullptr);
    for (const Row& row : kRows) {
        for (const Path& path : kPaths) {
            for (Form form : kForms) {
                SCOPED_TRACE(std::string(row.name) + " (" + form_name(form) + "): " + path.name);
                Arguments a = usual_arguments();
                a.mode = path.mode;
                script = path.script;
                sends = receives = 0;
                uint16_t status = 0;
                EXPECT_EQ(allocations_during([&] { status = call(form, row, a); }), 0u);
                const bool modeless = !row.hasMode;
                EXPECT_EQ(status, path.expected(row));
                EXPECT_EQ(sends, path.sends || modeless ? 1u : 0u);
                EXPECT_EQ(receives > 0, path.receives || (modeless && path.script.sendStatus == 0));
            }
        }
    }
}

TEST(Allocation, RefusedArgumentsAllocateNothing) {
    using every_operation::Limit;
    const std::vector<ObjectRef> longList(OLMIX_MAX_LIST_ENTRIES + 1, ObjectRef{1, 1, 0});
    const ObjectRef tooManyItems[2] = {{1, 2, 3}, {4, 5, 6}};
    const std::string longText(200, 'x');
    session = OLMIX_SessionInit(sessionMemory, OLMIX_SessionSize(), 1);
    ASSERT_NE(session, nullptr);
    for (const Row& row : kRows) {
        for (Form form : kForms) {
            if (row.limit == Limit::None) continue;
            SCOPED_TRACE(std::string(row.name) + " (" + form_name(form) + ")");
            Arguments a = usual_arguments();
            if (row.limit == Limit::ListEntries) {
                a.count = static_cast<uint32_t>(longList.size());
                a.list = longList.data();
            } else if (row.limit == Limit::ItemCounts) {
                a.count = 2;
                a.list = tooManyItems;
            } else {
                a.text = longText.c_str();
            }
            sends = receives = 0;
            uint16_t status = 0;
            EXPECT_EQ(allocations_during([&] { status = call(form, row, a); }), 0u);
            EXPECT_EQ(status, row.limit == Limit::TextLength ? OLMIX_STATUS_TEXT_LIMIT : OLMIX_STATUS_LIST_LIMIT);
            EXPECT_EQ(sends + receives, 0u);
        }
    }
}

TEST(Allocation, NamingStatusWordsAndTheVersionAllocateNothing) {
    char text[OLMIX_STATUS_NAME_SIZE];
    uint32_t total = 0;
    EXPECT_EQ(allocations_during([&] {
                  for (uint32_t status = 0; status <= 0xFFFF; ++status) {
                      total += OLMIX_StatusName(status, text, sizeof text);
                  }
                  total += OLMIX_StatusName(0xFE05, nullptr, 0);
                  total += static_cast<uint32_t>(OLMIX_Version()[0]);
              }),
              0u);
    EXPECT_GT(total, 0u);
}

}  // namespace
