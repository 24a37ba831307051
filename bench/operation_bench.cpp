// SPDX-License-Identifier: MIT
// The cost of one call with a link library that answers at once, for four
// kinds of operation, each beside a baseline: a hand-written exchange that
// does only what cannot be left out (writes the request's bytes, makes the
// same two link calls, copies the reply's bytes into the caller's records,
// forms the status). Both write and read the messages byte by byte, little
// endian, as the controller's messages require of any host. Google Benchmark
// reports the time of each; the ratio of each operation to its baseline,
// measured in alternating blocks, closes the output. The list read is also
// set beside a baseline that copies the entries with one memcpy, as a
// little-endian host may; and each operation's session call beside its
// classic call.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "instant_link.h"
#include "olmix/olmix.h"

namespace {

// ---- the replies that the instant link places ---------------------------------

std::vector<uint8_t> reply_image(uint8_t replyCode, size_t capacity, size_t length) {
    std::vector<uint8_t> image(capacity);
    for (size_t k = 9; k < capacity; ++k) image[k] = static_cast<uint8_t>(k * 11);
    image[2] = static_cast<uint8_t>(length);
    image[3] = static_cast<uint8_t>(length >> 8);
    image[4] = replyCode;
    return image;
}

const std::vector<uint8_t> kReadReply = reply_image(0x68, 124, 120);  // 28 list values
const std::vector<uint8_t> kWriteReply = reply_image(0x69, 9, 5);

// ---- the baselines --------------------------------------------------------------

inline void put16(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* at, uint32_t v) {
    put16(at, v);
    put16(at + 2, v >> 16);
}
inline uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t get32(const uint8_t* at) { return get16(at) | (static_cast<uint32_t>(get16(at + 2)) << 16); }

void put_header(uint8_t* q, uint16_t length, uint8_t requestCode, uint16_t objectCode, uint16_t index,
                uint8_t qualifier, uint16_t count) {
    put16(q, 0);
    put16(q + 2, length);
    q[4] = requestCode;
    q[5] = 6;
    q[6] = 1;
    q[7] = 1;
    q[8] = 22;
    put16(q + 9, 1);
    put16(q + 11, objectCode);
    put16(q + 13, index);
    q[15] = qualifier;
    put16(q + 16, count);
}

// Send, poll, and the reply code: 0 when the reply is there with `expected`.
uint16_t baseline_exchange(uint32_t link, const uint8_t* request, uint8_t* reply, uint16_t capacity, uint8_t expected,
                           bool& arrived) {
    arrived = false;
    if (const uint16_t s = LinkSend(link, request)) return s;
    put16(reply, capacity);
    uint16_t s;
    while ((s = LinkReceive(link, reply, expected)) == 6) sched_yield();
    if (s) return s;
    arrived = true;
    return 0;
}

alignas(8) uint8_t fixedRequest[20], fixedReply[124];
alignas(8) uint8_t listRequest[776], listReply[124];
alignas(8) uint8_t blockRequest[118], blockReply[124];

__attribute__((noinline)) uint16_t baseline_spindle(uint32_t link, uint32_t index, TaggedValue* records) {
    put_header(fixedRequest, 20, 0x38, 10, static_cast<uint16_t>(index), 0xFF, 1);
    bool arrived;
    if (const uint16_t s = baseline_exchange(link, fixedRequest, fixedReply, 124, 0x68, arrived); !arrived) return s;
    for (size_t k = 0; k < 4; ++k) {
        records[k].tag = fixedReply[9 + 5 * k];
        records[k].value = get32(fixedReply + 10 + 5 * k);
    }
    return fixedReply[4] != 0x68 ? fixedReply[4] : fixedReply[8];
}

// The exchange of a filled list request and the copy of its values.
inline uint16_t baseline_list_exchange(uint32_t link, uint32_t* values) {
    bool arrived;
    if (const uint16_t s = baseline_exchange(link, listRequest, listReply, 124, 0x68, arrived); !arrived) return s;
    if (listReply[4] != 0x68) return listReply[4];
    const size_t length = get16(listReply + 2);
    const size_t v = std::min<size_t>(length >= 5 ? (length - 5) / 4 : 0, 28);
    for (size_t k = 0; k < v; ++k) values[k] = get32(listReply + 9 + 4 * k);
    return static_cast<uint16_t>(listReply[6] << 8 | listReply[8]);
}

__attribute__((noinline)) uint16_t baseline_list(uint32_t link, uint32_t objectCode, uint32_t index, uint32_t count,
                                                 const ObjectRef* list, uint32_t* values) {
    const auto n = static_cast<uint16_t>(count);
    if (n > 126) return 0xFFFD;
    put_header(listRequest, static_cast<uint16_t>(20 + 6 * n), 0x38, static_cast<uint16_t>(objectCode),
               static_cast<uint16_t>(index), 1, n);
    for (size_t k = 0; k < n; ++k) {
        put16(listRequest + 18 + 6 * k, list[k].ref1);
        put16(listRequest + 20 + 6 * k, list[k].ref2);
        put16(listRequest + 22 + 6 * k, list[k].itemCount);
    }
    return baseline_list_exchange(link, values);
}

// The same list read with the entries copied whole: on a little-endian host
// they lie in the request as in the caller's array.
__attribute__((noinline)) uint16_t baseline_list_memcpy(uint32_t link, uint32_t objectCode, uint32_t index,
                                                        uint32_t count, const ObjectRef* list, uint32_t* values) {
    const auto n = static_cast<uint16_t>(count);
    if (n > 126) return 0xFFFD;
    put_header(listRequest, static_cast<uint16_t>(20 + 6 * n), 0x38, static_cast<uint16_t>(objectCode),
               static_cast<uint16_t>(index), 1, n);
    std::memcpy(listRequest + 18, list, 6 * size_t{n});
    return baseline_list_exchange(link, values);
}

__attribute__((noinline)) uint16_t baseline_function_g(uint32_t link, uint32_t index, uint32_t entryCount,
                                                       FunctionGEntry* entries) {
    const auto c = static_cast<uint16_t>(entryCount);
    put_header(fixedRequest, 20, 0x38, 5, static_cast<uint16_t>(index), 0xFF, c);
    bool arrived;
    if (const uint16_t s = baseline_exchange(link, fixedRequest, fixedReply, 124, 0x68, arrived); !arrived) return s;
    const size_t copied = std::min<size_t>(c, 8);
    for (size_t i = 0; i < copied; ++i) {
        const uint8_t* g = fixedReply + 9 + 9 * i;
        entries[i].value1 = get32(g);
        entries[i].value2 = get32(g + 4);
        entries[i].byte1 = g[8];
    }
    return fixedReply[4] != 0x68 ? fixedReply[4] : fixedReply[8];
}

__attribute__((noinline)) uint16_t baseline_write_block(uint32_t link, uint32_t longValue, uint32_t firstWord,
                                                        uint32_t secondWord, const char* text) {
    size_t n = 0;
    while (n <= 91 && text[n] != '\0') ++n;
    if (n == 0 || n > 91) return 4;
    put_header(blockRequest, 118, 0x39, 37, 0, 0x80, static_cast<uint16_t>(longValue));
    put32(blockRequest + 16, longValue);
    put16(blockRequest + 20, firstWord);
    put16(blockRequest + 22, secondWord);
    put16(blockRequest + 24, 0);
    blockRequest[26] = static_cast<uint8_t>(text[0]);
    blockRequest[27] = static_cast<uint8_t>(n - 1);
    std::memset(blockRequest + 28, 0, 90);
    std::memcpy(blockRequest + 28, text + 1, n - 1);
    bool arrived;
    if (const uint16_t s = baseline_exchange(link, blockRequest, blockReply, 124, 0x69, arrived); !arrived) return s;
    return blockReply[4] != 0x69 ? blockReply[4] : blockReply[8];
}

// ---- the benchmarks --------------------------------------------------------------

ObjectRef kList[126];
const char kBlockText[] = "N10 G01 X125.500 Y-40.250 Z-5.000 F800 S3000 M03";

// Each operation and its baseline, one call each, on the same reply.
struct Pair {
    const char* name;
    const std::vector<uint8_t>* reply;
    uint16_t (*library)();
    uint16_t (*baseline)();
};

TaggedValue spindle[4];
uint32_t values[28];
FunctionGEntry functions[8];

// Every argument is read from volatile storage, so that the compiler can no
// more tailor a baseline to the values and addresses it is called with than
// it can tailor the library's code.
volatile uint32_t link = 1, index = 3, objectCode = 15, listCount = 126, entryCount = 8;
volatile uint32_t longValue = 0x10002, firstWord = 3, secondWord = 4;
TaggedValue* volatile spindleRecords = spindle;
const ObjectRef* volatile list = kList;
uint32_t* volatile valueArray = values;
FunctionGEntry* volatile functionEntries = functions;
const char* volatile blockText = kBlockText;
alignas(OLMIX_SESSION_ALIGNMENT) uint8_t sessionMemory[16384];
OlmixSession* volatile session = nullptr;

const Pair kPairs[] = {
    {"fixed read: OLMIX_Spindle", &kReadReply, [] { return OLMIX_Spindle(link, index, spindleRecords, 0); },
     [] { return baseline_spindle(link, index, spindleRecords); }},
    {"126-entry list: ReadOjectList", &kReadReply,
     [] { return ReadOjectList(link, objectCode, index, listCount, list, valueArray, 0); },
     [] { return baseline_list(link, objectCode, index, listCount, list, valueArray); }},
    {"8 counted entries: OLMIX_Function_G", &kReadReply,
     [] { return OLMIX_Function_G(link, index, entryCount, functionEntries, 0); },
     [] { return baseline_function_g(link, index, entryCount, functionEntries); }},
    {"block write: OLMIX_WriteBloc2", &kWriteReply,
     [] { return OLMIX_WriteBloc2(link, longValue, firstWord, secondWord, blockText); },
     [] { return baseline_write_block(link, longValue, firstWord, secondWord, blockText); }},
    {"126-entry list: ReadOjectList [memcpy]", &kReadReply,
     [] { return ReadOjectList(link, objectCode, index, listCount, list, valueArray, 0); },
     [] { return baseline_list_memcpy(link, objectCode, index, listCount, list, valueArray); }},
    // Session calls, with the classic call of the same operation as the baseline.
    {"session / classic: Spindle", &kReadReply, [] { return OLMIX_Session_Spindle(session, index, spindleRecords, 0); },
     [] { return OLMIX_Spindle(link, index, spindleRecords, 0); }},
    {"session / classic: ReadOjectList", &kReadReply,
     [] { return OLMIX_Session_ReadOjectList(session, objectCode, index, listCount, list, valueArray, 0); },
     [] { return ReadOjectList(link, objectCode, index, listCount, list, valueArray, 0); }},
    {"session / classic: Function_G", &kReadReply,
     [] { return OLMIX_Session_Function_G(session, index, entryCount, functionEntries, 0); },
     [] { return OLMIX_Function_G(link, index, entryCount, functionEntries, 0); }},
    {"session / classic: WriteBloc2", &kWriteReply,
     [] { return OLMIX_Session_WriteBloc2(session, longValue, firstWord, secondWord, blockText); },
     [] { return OLMIX_WriteBloc2(link, longValue, firstWord, secondWord, blockText); }},
};

void run_calls(benchmark::State& state, const Pair& pair, bool baseline) {
    instant_link_prepare(pair.reply->data(), pair.reply->size());
    const auto call = baseline ? pair.baseline : pair.library;
    for (auto _ : state) {
        const uint16_t status = call();
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
}

void register_benchmarks() {
    for (uint16_t k = 0; k < 126; ++k) kList[k] = {k, static_cast<uint16_t>(k * 3), 1};
    session = OLMIX_SessionInit(sessionMemory, OLMIX_SessionSize(), link);
    for (const Pair& p : kPairs) {
        for (const bool baseline : {false, true}) {
            if (baseline && std::strstr(p.name, "session") != nullptr) continue;  // the classic call has its row
            const std::string name = std::string(p.name) + (baseline ? " [baseline]" : "");
            benchmark::RegisterBenchmark(name.c_str(), run_calls, p, baseline);
        }
    }
}

// The ratio of an operation to its baseline, measured so that it holds on a
// busy machine: blocks of calls of the two alternate, each pair of adjacent
// blocks gives one ratio, and the median of those is the result. A change of
// clock speed or load then weighs on both sides of each ratio alike.
double paired_ratio(const Pair& pair) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBlock = 2000;
    constexpr int kRounds = 101;
    instant_link_prepare(pair.reply->data(), pair.reply->size());
    const auto block = [](uint16_t (*call)()) {
        const auto start = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
            const uint16_t status = call();
            benchmark::DoNotOptimize(status);
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    block(pair.library);
    block(pair.baseline);
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; ++r) {
        // Alternate which side runs first, so that neither always follows the other.
        double library, baseline;
        if (r % 2 == 0) {
            library = block(pair.library);
            baseline = block(pair.baseline);
        } else {
            baseline = block(pair.baseline);
            library = block(pair.library);
        }
        ratios.push_back(library / baseline);
    }
    std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
    return ratios[kRounds / 2];
}

void print_ratios() {
    std::printf("\n%-42s %s\n", "operation", "cost / baseline (median of paired blocks)");
    for (const Pair& p : kPairs) std::printf("%-42s %.2fx\n", p.name, paired_ratio(p));
}

}  // namespace

int main(int argc, char** argv) {
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_ratios();
    benchmark::Shutdown();
    return 0;
}
