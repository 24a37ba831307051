// SPDX-License-Identifier: MIT
// The bridge's audit trail on stderr: a line for every write that reached a
// controller and for every refusal, with the time (UTC), the client's
// address, the controller, the operation and the status. Refusals of one
// kind beyond kRefusalsPerSecond a second are counted, not printed, and the
// count is said in the next line of that kind.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace olmixbridge {

inline constexpr unsigned kRefusalsPerSecond = 10;

class Audit {
public:
    // A write that the controller's library took, and what came of it.
    void write(const std::string& client, const std::string& controller, const uint8_t* request, size_t n,
               uint16_t status);
    // A request refused before it reached the library.
    void refused_request(const std::string& client, const std::string& controller, const uint8_t* request, size_t n,
                         uint16_t status);
    // A connection refused by the allow-list, or by the connection cap.
    void refused_connection(const std::string& client, const std::string& controller, const char* why);
    // Refused connections since the start.
    uint64_t refused_connections() const;

private:
    struct Limiter {
        int64_t second = -1;
        unsigned printed = 0;
        uint64_t suppressed = 0;
    };
    // Whether a line of `l`'s kind is printed now; `suppressed` takes the
    // count of those left out before it.
    bool admit(Limiter& l, uint64_t& suppressed);
    void print(const std::string& line);

    mutable std::mutex mutex_;
    Limiter connections_, requests_;
    uint64_t refusedConnections_ = 0;
};

// "request 0x39 object 37 index 0": what a request asks for.
std::string describe_operation(const uint8_t* request, size_t n);

}  // namespace olmixbridge
