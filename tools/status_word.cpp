/*
 * Turns a nonzero status word into text for people. One number can have several sources, so
 * describe_status gathers each reading the operation allows, in a fixed order, and joins them with
 * ", or " instead of picking one. nothing_received asks the narrower question of whether the word
 * rules out a reply, and shares the controller_can_say test with it.
 */
#include "tools/status_word.h"

#include <cstdio>
#include <vector>

namespace olmix::tool {
namespace {

constexpr uint8_t kReadReply = 0x68;
constexpr uint8_t kWriteReply = 0x69;

std::string hex8(uint8_t value) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", value);
    return s;
}

bool controller_can_say(const OperationSpec& op, uint16_t status) {
    return op.form == Form::PairStatus || status <= 0xFF;
}

// With a pair status, 259 (0x0103) reads "controller status 259 (high 1, low 3)"; other forms give
// the number alone.
std::string controller_reading(const OperationSpec& op, uint16_t status) {
    std::string s = "controller status " + std::to_string(status);
    if (op.form == Form::PairStatus) {
        s += " (high " + std::to_string(status >> 8) + ", low " + std::to_string(status & 0xFF) + ")";
    }
    return s;
}

}  // namespace

std::string hex16(uint16_t value) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%04X", value);
    return s;
}

std::string describe_status(const OperationSpec& op, uint16_t status, LinkStatusNamer linkName) {
    if (status == 0) return "success";
    std::vector<std::string> readings;
    // Both a null linkName and a null result mean that there is no link-library reading.
    if (const char* name = linkName ? linkName(status) : nullptr) readings.push_back("link library: " + std::string(name));
    if (op.limit == Limit::List && status == OLMIX_STATUS_LIST_LIMIT) {
        readings.push_back(op.form == Form::PairStatus
                               ? "list refused before sending: more than 126 entries"
                               : "list refused before sending: more than 126 entries, or item counts adding up "
                                 "to more than 8");
    }
    if (op.limit == Limit::Text && status == OLMIX_STATUS_TEXT_LIMIT) {
        std::string s = "text too long (at most " + std::to_string(op.textLimit) + " characters";
        if (!op.has_mode()) s += ", and at least 1";
        readings.push_back(s + "), refused before sending");
    }
    // A read expecting 0x68 that gets 0x69 is reported as the answer to a write; the expected code
    // itself is no mismatch.
    if ((status == kReadReply || status == kWriteReply) && status != op.expectedReplyCode) {
        readings.push_back("reply code " + hex8(static_cast<uint8_t>(status)) + " where " +
                           hex8(op.expectedReplyCode) + " was expected (the answer to a " +
                           (status == kReadReply ? "read" : "write") + ")");
    }
    if (controller_can_say(op, status)) readings.push_back(controller_reading(op, status));
    // Reached only by a byte-status word above 255 that nothing above matched, so readings[0]
    // below exists.
    if (readings.empty()) readings.push_back("a link-library status that it does not name");

    std::string s = readings[0];
    for (size_t i = 1; i < readings.size(); ++i) s += ", or " + readings[i];
    return s;
}

// A status that the link library names counts as no reply, even if the controller could also have
// sent that number.
bool nothing_received(const OperationSpec& op, uint16_t status, LinkStatusNamer linkName) {
    if (status == 0) return false;
    if (linkName && linkName(status)) return true;
    if (op.limit == Limit::List && status == OLMIX_STATUS_LIST_LIMIT) return true;
    // A byte-status word above 255 did not come from a reply.
    return !controller_can_say(op, status);
}

}  // namespace olmix::tool
