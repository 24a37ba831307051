// SPDX-License-Identifier: MIT
// Time-outs: the one reading of a time-out in text, the range that every
// entry point keeps, and links with time-outs of their own next to each
// other and next to the process-wide one.
#include <chrono>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "timeout_value.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimeoutText, ReadsDecimalMillisecondsInRangeAndNothingElse) {
    const struct {
        const char* text;
        std::optional<uint32_t> ms;
    } cases[] = {
        {"1", 1},
        {"250", 250},
        {"3000", 3000},
        {"0250", 250},  // decimal, not octal
        {"3600000", 3600000},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"3600001", std::nullopt},
        {"4294967295", std::nullopt},  // 32 bits would take it
        {"4294967296", std::nullopt},  // and this wraps to 0 in 32 bits
        {"99999999999", std::nullopt},
        {"184467440737095516170", std::nullopt},  // beyond 64 bits
        {"-1", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(olmixlink::parse_timeout_ms(c.text), c.ms) << "'" << c.text << "'";
}

// The same reading with other bounds, as counts and intervals use it: the
// bounds are taken, one past them is not, and nothing wraps at 32 bits.
TEST(TimeoutText, DecimalReadingKeepsItsBounds) {
    const struct {
        const char* text;
        uint32_t lowest, highest;
        std::optional<uint32_t> value;
    } cases[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"11", 0, 10, std::nullopt},
        {"9", 10, 20, std::nullopt},
        {"4294967295", 0, UINT32_MAX, UINT32_MAX},
        {"4294967296", 0, UINT32_MAX, std::nullopt},
        {"18446744073709551617", 0, UINT32_MAX, std::nullopt},
        {"-1", 0, UINT32_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(olmixlink::parse_decimal(c.text, c.lowest, c.highest), c.value) << "'" << c.text << "'";
    }
}

void OLMIX_CALL collect_line(void* lines, const char* line) {
    static_cast<std::vector<std::string>*>(lines)->push_back(line);
}

TEST(TimeoutRange, EveryEntryPointRefusesZeroAndTooLong) {
    SimServer server;
    LinkHandle link = 0;
    for (const uint32_t bad : {0u, 3600001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(OlmixLinkOpenWithTimeout("sim", bad, &link), OLMIX_LINK_BAD_TIMEOUT) << bad;
        EXPECT_EQ(OlmixLinkOpenWithTimeout(server.address().c_str(), bad, &link), OLMIX_LINK_BAD_TIMEOUT) << bad;
    }
    // The bounds themselves are taken. The link connects with room to spare:
    // a 1 ms connect may miss on a loaded machine.
    ASSERT_EQ(OlmixLinkOpenWithTimeout(server.address().c_str(), 3000, &link), 0);
    EXPECT_EQ(OlmixLinkSetLinkTimeout(link, 0), OLMIX_LINK_BAD_TIMEOUT);
    EXPECT_EQ(OlmixLinkSetLinkTimeout(link, 3600001), OLMIX_LINK_BAD_TIMEOUT);
    EXPECT_EQ(OlmixLinkSetLinkTimeout(link, 1), 0);
    EXPECT_EQ(OlmixLinkSetLinkTimeout(link, 3600000), 0);
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    EXPECT_EQ(OlmixLinkClose(link), 0);
    EXPECT_EQ(OlmixLinkSetLinkTimeout(link, 1000), OLMIX_LINK_UNKNOWN_HANDLE);

    // The process-wide setter returns nothing: it ignores 0 and says so,
    // and a link opened then still connects to the listening server.
    std::vector<std::string> lines;
    OlmixLinkSetLogHandler(collect_line, &lines);
    OlmixLinkSetTimeout(0);
    OlmixLinkSetLogHandler(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("OlmixLinkSetTimeout: '0' is no time-out"), std::string::npos) << lines[0];
    ASSERT_EQ(OlmixLinkOpen(server.address().c_str(), &link), 0);
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    OlmixLinkClose(link);
}

// The time it took, and the status.
std::pair<uint16_t, Clock::duration> timed_mirror(LinkHandle link) {
    uint8_t mirror = 0;
    const auto start = Clock::now();
    const uint16_t status = OLMIX_Mirror(link, 0, &mirror, 0);
    return {status, Clock::now() - start};
}

TEST(LinkTimeouts, EachLinkWaitsForItsOwnTimeOut) {
    SimServer server({"--delay-ms", "400"});
    LinkHandle quick = 0, patient = 0, following = 0;
    ASSERT_EQ(OlmixLinkOpenWithTimeout(server.address().c_str(), 100, &quick), 0);
    ASSERT_EQ(OlmixLinkOpenWithTimeout(server.address().c_str(), 2000, &patient), 0);
    ASSERT_EQ(OlmixLinkOpen(server.address().c_str(), &following), 0);
    OlmixLinkSetTimeout(150);  // for `following` only: the others have their own

    auto [status, waited] = timed_mirror(quick);
    EXPECT_EQ(status, OLMIX_LINK_TIMEOUT);
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 350ms);
    std::tie(status, waited) = timed_mirror(patient);
    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, 400ms);
    std::tie(status, waited) = timed_mirror(following);
    EXPECT_EQ(status, OLMIX_LINK_TIMEOUT);
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 390ms);

    // Set by handle, from the next request on.
    ASSERT_EQ(OlmixLinkSetLinkTimeout(quick, 2000), 0);
    ASSERT_EQ(OlmixLinkSetLinkTimeout(patient, 100), 0);
    OlmixLinkSetTimeout(3000);
    EXPECT_EQ(timed_mirror(quick).first, 0);
    EXPECT_EQ(timed_mirror(patient).first, OLMIX_LINK_TIMEOUT);
    EXPECT_EQ(timed_mirror(following).first, 0);
    for (LinkHandle l : {quick, patient, following}) OlmixLinkClose(l);
}

}  // namespace
