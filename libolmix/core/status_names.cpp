// SPDX-License-Identifier: MIT
#include "core/status_names.h"

namespace olmix::status {
namespace {

constexpr uint16_t kListLimit = 0xFFFD;
constexpr uint16_t kTextLimit = 4;
constexpr uint8_t kReadReply = 0x68;
constexpr uint8_t kWriteReply = 0x69;

// Appends to a caller's buffer, keeping room for the terminator, and counts
// what the whole text would take.
class Writer {
public:
    Writer(char* text, uint32_t size) : text_(size ? text : nullptr), size_(text ? size : 0) {}

    void put(const char* s) {
        while (*s) put_char(*s++);
    }
    void put_decimal(unsigned value) {
        char digits[8];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) put_char(digits[--n]);
    }
    void put_hex8(unsigned value) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        put("0x");
        put_char(kDigits[(value >> 4) & 0xF]);
        put_char(kDigits[value & 0xF]);
    }
    // Starts the next reading.
    void next() {
        if (length_ != 0) put(", or ");
    }
    uint32_t finish() {
        if (size_ != 0) text_[length_ < size_ ? length_ : size_ - 1] = '\0';
        return length_;
    }

private:
    void put_char(char c) {
        if (length_ + 1 < size_) text_[length_] = c;
        ++length_;
    }

    char* text_;
    uint32_t size_;
    uint32_t length_ = 0;
};

}  // namespace

const char* link_status_name(uint16_t status) {
    switch (status) {
    case 0: return "ok";
    case kLinkPending: return "no reply yet";
    case 0xFE01: return "unknown link handle";
    case 0xFE02: return "connection closed";
    case 0xFE03: return "reply larger than the capacity";
    case 0xFE04: return "malformed frame";
    case 0xFE05: return "no reply within the time-out";
    case 0xFE06: return "bad address";
    case 0xFE07: return "connect failed";
    case 0xFE08: return "no request waits for a reply";
    case 0xFE09: return "too many requests wait for replies";
    case 0xFE0A: return "out of memory or system resources";
    case 0xFE0B: return "time-out out of range";
    case 0xFE0C: return "host name did not resolve";
    case 0xFE0D: return "bridge busy: the controller's queue is full";
    case 0xFE0E: return "write refused: the bridge lets no writes through";
    case 0xFE0F: return "TLS handshake failed";
    case 0xFE10: return "TLS certificate of the server refused";
    case 0xFE11: return "peer does not speak TLS";
    case 0xFE12: return "TLS settings refused";
    case 0xFE13: return "TLS not built into this link library";
    default: return nullptr;
    }
}

// The sources share one range of values: a link-library status, a limit
// refused before sending, a reply code that was not the expected one, and
// the controller's status (a status byte, or status high x 256 + status
// low). A word that fits several is named with each, the likeliest first.
uint32_t write_status_names(uint16_t status, char* text, uint32_t size) {
    Writer w(text, size);
    if (status == 0) {
        w.put("success");
        return w.finish();
    }
    if (const char* name = link_status_name(status)) {
        w.put("link library: ");
        w.put(name);
        // No controller status has the link's high byte 0xFE.
        if (status >= kLinkFirstFailure) return w.finish();
    }
    if (status == kListLimit) {
        w.next();
        w.put(
            "list refused before sending: more than 126 entries, or duplicated-axes item counts adding up to "
            "more than 8");
    }
    if (status == kTextLimit) {
        w.next();
        w.put("text too long for the operation, refused before sending");
    }
    if (status <= 0xFF) {
        w.next();
        w.put("reply code ");
        w.put_hex8(status);
        w.put(" where another was expected");
        if (status == kReadReply) w.put(" (the answer to a read)");
        if (status == kWriteReply) w.put(" (the answer to a write)");
        w.next();
        w.put("controller status ");
        w.put_decimal(status);
        w.put(" (a status byte, or status high 0, low ");
        w.put_decimal(status);
        w.put(")");
    } else {
        w.next();
        w.put("controller status ");
        w.put_decimal(status);
        w.put(" (high ");
        w.put_decimal(status >> 8);
        w.put(", low ");
        w.put_decimal(status & 0xFF);
        w.put(")");
    }
    return w.finish();
}

}  // namespace olmix::status
