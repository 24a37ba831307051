// SPDX-License-Identifier: MIT
#include "olmix-cli/status_word.h"

#include <cstdio>

namespace olmix::tool {
namespace {

// Sorts status words by where they can come from. A PairStatus reply can carry any 16-bit word,
// the other forms 0 to 255, and nothing_received() joins that rule with the link library's names
// and the list limit.
bool controller_can_say(const OperationSpec& op, uint16_t status) {
    return op.form == Form::PairStatus || status <= 0xFF;
}

}  // namespace

std::string hex16(uint16_t value) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%04X", value);
    return s;
}

std::string describe_status(uint16_t status) {
    char text[OLMIX_STATUS_NAME_SIZE];
    OLMIX_StatusName(status, text, sizeof text);
    return text;
}

bool nothing_received(const OperationSpec& op, uint16_t status, LinkStatusNamer linkName) {
    if (status == 0) return false;
    // The link library's reading wins, even for a word that a controller could also send. Without
    // a namer this test is skipped.
    if (linkName && linkName(status)) return true;
    if (op.limit == Limit::List && status == OLMIX_STATUS_LIST_LIMIT) return true;
    // A byte-status word above 255 did not come from a reply.
    return !controller_can_say(op, status);
}

}  // namespace olmix::tool
