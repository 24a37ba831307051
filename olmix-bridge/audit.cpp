// SPDX-License-Identifier: MIT
#include "audit.h"

#include <chrono>
#include <cstdio>

#include "core/status_names.h"
#include "olmix-cli/collect/iso_time.h"
#include "olmix/olmixlink.h"

namespace olmixbridge {

namespace {

// Four hex digits always, then the library's name for the status if it has one: 5 starts as
// "0x0005". The name may be null, so it is tested before it is joined to a string.
std::string status_text(uint16_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", status);
    const char* name = olmix::status::link_status_name(status);
    return std::string(text) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace

// Byte 4 is the request code, bytes 11 to 14 are the object and index, low byte first: 0x25 0x01
// gives object 293. Hence the 15-byte minimum; submit() lets requests through from 5 bytes, and a
// shorter one is told by its size alone.
std::string describe_operation(const uint8_t* r, size_t n) {
    if (n < 15) return "request of " + std::to_string(n) + " bytes";
    char text[64];
    std::snprintf(text, sizeof text, "request 0x%02x object %u index %u", r[4], r[11] | (r[12] << 8),
                  r[13] | (r[14] << 8));
    return text;
}

void Audit::print(const std::string& line) {
    std::fputs(("olmix-bridge: audit " + olmix::collect::iso_time(std::chrono::system_clock::now()) + " " + line + "\n")
                   .c_str(),
               stderr);
}

// The caller holds mutex_. Of 14 refusals within one second, 10 are printed and 4 counted; the
// first of a later second is printed and takes the 4 in `suppressed`. On false, `suppressed` is
// left as it was.
bool Audit::admit(Limiter& l, uint64_t& suppressed) {
    const int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Only the printed count starts anew with a second. The suppressed count stays until a line is
    // printed, so quiet seconds do not lose it.
    if (second != l.second) {
        l.second = second;
        l.printed = 0;
    }
    if (l.printed == kRefusalsPerSecond) {
        ++l.suppressed;
        return false;
    }
    ++l.printed;
    suppressed = l.suppressed;
    l.suppressed = 0;
    return true;
}

void Audit::write(const std::string& client, const std::string& controller, const uint8_t* request, size_t n,
                  uint16_t status) {
    // No limiter here: each call leaves a line. The lock is taken here because print() and admit()
    // take none themselves.
    std::lock_guard lock(mutex_);
    print("client=" + client + " controller=" + controller + " write " + describe_operation(request, n) +
          " status=" + status_text(status));
}

void Audit::refused_request(const std::string& client, const std::string& controller, const uint8_t* request, size_t n,
                            uint16_t status) {
    std::lock_guard lock(mutex_);
    // Stays 0 for a refused write, which skips admit() and so neither uses up the second's lines
    // nor clears the count of the others.
    uint64_t suppressed = 0;
    // A refused write is always said; a busy queue may say itself often.
    if (status != OLMIX_LINK_WRITE_REFUSED && !admit(requests_, suppressed)) return;
    print("client=" + client + " controller=" + controller + " refused " + describe_operation(request, n) + " status=" +
          status_text(status) + (suppressed ? " (" + std::to_string(suppressed) + " refusals before not shown)" : ""));
}

void Audit::refused_connection(const std::string& client, const std::string& controller, const char* why) {
    std::lock_guard lock(mutex_);
    // Counted before the limiter is asked, so the total takes in refusals that print nothing. A
    // jump between the totals of two lines shows how many were left out.
    ++refusedConnections_;
    uint64_t suppressed = 0;
    if (!admit(connections_, suppressed)) return;
    print("client=" + client + " controller=" + controller + " connection refused: " + why + " (refused so far " +
          std::to_string(refusedConnections_) + ")");
}

uint64_t Audit::refused_connections() const {
    std::lock_guard lock(mutex_);
    return refusedConnections_;
}

}  // namespace olmixbridge
