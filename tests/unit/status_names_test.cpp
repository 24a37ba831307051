// SPDX-License-Identifier: MIT
// The library's one naming of status words, and its version.
#include <algorithm>
#include <cstring>
#include <string>

#include "support.h"

namespace {

// Checks how a status word is turned into text. status_name() fetches a name with the documented
// room and confirms that the returned length matches the terminated string, so the table test can
// compare plain strings. The other tests call the library directly, to walk through all 16-bit
// words and to try rooms too small for the text.
std::string status_name(uint32_t status) {
    char text[OLMIX_STATUS_NAME_SIZE];
    const uint32_t length = OLMIX_StatusName(status, text, sizeof text);
    EXPECT_EQ(length, std::string(text).size()) << status;
    return text;
}

struct NamedStatus {
    uint32_t status;
    const char* name;
};

TEST(StatusName, NamesEveryReadingThatFits) {
    // A word up to 255 can have several origins, so its text lists each reading. A word above 255
    // is split into its bytes: 0x0103 is 1 * 256 + 3 = 259. A high byte of 0xFE alone does not
    // make a link library status: 0xFE14 is named as a controller status.
    const NamedStatus kCases[] = {
        {0x0000, "success"},
        // The link library's own statuses: no controller status has their
        // high byte.
        {0xFE01, "link library: unknown link handle"},
        {0xFE05, "link library: no reply within the time-out"},
        {0xFE0A, "link library: out of memory or system resources"},
        {0xFE0B, "link library: time-out out of range"},
        {0xFE0C, "link library: host name did not resolve"},
        {0xFE0E, "link library: write refused: the bridge lets no writes through"},
        {0xFE13, "link library: TLS not built into this link library"},
        {0x0006,
         "link library: no reply yet, or reply code 0x06 where another was expected, or controller status 6 (a "
         "status byte, or status high 0, low 6)"},
        // The limits refused before sending.
        {0xFFFD,
         "list refused before sending: more than 126 entries, or duplicated-axes item counts adding up to more "
         "than 8, or controller status 65533 (high 255, low 253)"},
        {0x0004,
         "text too long for the operation, refused before sending, or reply code 0x04 where another was "
         "expected, or controller status 4 (a status byte, or status high 0, low 4)"},
        // Reply codes, the two answers by name.
        {0x0068,
         "reply code 0x68 where another was expected (the answer to a read), or controller status 104 (a "
         "status byte, or status high 0, low 104)"},
        {0x0069,
         "reply code 0x69 where another was expected (the answer to a write), or controller status 105 (a "
         "status byte, or status high 0, low 105)"},
        {0x00FF,
         "reply code 0xFF where another was expected, or controller status 255 (a status byte, or status high "
         "0, low 255)"},
        // Pair statuses: nothing else gives a word above 255.
        {0x0103, "controller status 259 (high 1, low 3)"},
        {0x0100, "controller status 256 (high 1, low 0)"},
        {0xFE00, "controller status 65024 (high 254, low 0)"},
        {0xFE14, "controller status 65044 (high 254, low 20)"},
        {0xFFFF, "controller status 65535 (high 255, low 255)"},
        // Only the low 16 bits are the word.
        {0x0001FE05, "link library: no reply within the time-out"},
    };
    for (const NamedStatus& c : kCases) EXPECT_EQ(status_name(c.status), c.name) << std::hex << c.status;
}

TEST(StatusName, EveryWordHasANameThatFitsTheDocumentedRoom) {
    char text[OLMIX_STATUS_NAME_SIZE];
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 after 0xFFFF and the
    // loop would not end.
    for (uint32_t status = 0; status <= 0xFFFF; ++status) {
        const uint32_t length = OLMIX_StatusName(status, text, sizeof text);
        ASSERT_GT(length, 0u) << status;
        // Strictly less, since the terminator needs a byte too. This also keeps the index on the
        // next check inside the array.
        ASSERT_LT(length, OLMIX_STATUS_NAME_SIZE) << status;
        ASSERT_EQ(text[length], '\0') << status;
    }
}

TEST(StatusName, TruncatesToTheCallersRoomAndStillCountsTheWholeText) {
    const std::string whole = status_name(0x0103);
    EXPECT_EQ(OLMIX_StatusName(0x0103, nullptr, 0), whole.size());
    // The text has 37 characters. Room for 1 holds just the terminator, 11 keeps "controller", 37
    // loses the closing bracket and 38 is the first to hold everything.
    for (uint32_t size : {1u, 2u, 11u, static_cast<uint32_t>(whole.size()), static_cast<uint32_t>(whole.size() + 1)}) {
        // Must be larger than the largest size tried, 38, because the byte at text[size] is read
        // below.
        char text[64];
        std::memset(text, 'X', sizeof text);
        EXPECT_EQ(OLMIX_StatusName(0x0103, text, size), whole.size()) << size;
        // One byte of the room goes to the terminator. Every size in the list is at least 1, so
        // the subtraction cannot wrap.
        const size_t kept = std::min<size_t>(size - 1, whole.size());
        EXPECT_EQ(std::string(text), whole.substr(0, kept)) << size;
        // Nothing past the caller's room is written.
        EXPECT_EQ(text[size], 'X') << size;
    }
    // A null text with room stated writes nothing either.
    EXPECT_EQ(OLMIX_StatusName(0x0103, nullptr, 16), whole.size());
}

TEST(Version, IsTheProjectsVersion) { EXPECT_STREQ(OLMIX_Version(), OLMIX_PROJECT_VERSION); }

}  // namespace
