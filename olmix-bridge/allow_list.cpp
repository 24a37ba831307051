// SPDX-License-Identifier: MIT
#include "allow_list.h"

#include <charconv>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace olmixbridge {

// Decides whether a client's address lies in a list of address blocks. parse_network turns text
// into address bytes and a prefix length, client_address brings a peer's socket address into the
// same form, and allowed compares the two bit by bit, from the highest bit of the first byte. Both
// forms hold the bytes in network order.
std::optional<Network> parse_network(std::string_view text) {
    const size_t slash = text.find('/');
    const std::string host(text.substr(0, slash));
    Network n;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        std::memcpy(n.address.data(), &v4, 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        n.v6 = true;
        std::memcpy(n.address.data(), &v6, 16);
    } else {
        return std::nullopt;
    }
    const unsigned bits = n.v6 ? 128 : 32;
    n.prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.prefix);
        // from_chars stops at the first character that is no digit, so the end check refuses "8x".
        // The upper limit keeps the bit loops inside the address.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n.prefix > bits) {
            return std::nullopt;
        }
    }
    for (unsigned bit = n.prefix; bit < bits; ++bit) {
        if (n.address[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
    }
    return n;
}

ClientAddress client_address(const sockaddr* a) {
    ClientAddress c;
    if (a->sa_family == AF_INET) {
        std::memcpy(c.address.data(), &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
        return c;
    }
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    uint8_t bytes[16];
    std::memcpy(bytes, &v6, 16);
    static constexpr uint8_t kMappedV4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMappedV4, 12) == 0) {
        std::memcpy(c.address.data(), bytes + 12, 4);
    } else {
        c.v6 = true;
        std::memcpy(c.address.data(), bytes, 16);
    }
    return c;
}

bool allowed(const std::vector<Network>& networks, const ClientAddress& client) {
    for (const Network& n : networks) {
        if (n.v6 != client.v6) continue;
        // Counts the leading bits that agree, up to the prefix. A prefix of 0 matches every client
        // of its family.
        unsigned bit = 0;
        while (bit < n.prefix && ((n.address[bit / 8] ^ client.address[bit / 8]) & (0x80 >> (bit % 8))) == 0) ++bit;
        if (bit == n.prefix) return true;
    }
    return false;
}

// Both texts parse, so the results can be dereferenced unchecked.
std::vector<Network> loopback_networks() { return {*parse_network("127.0.0.0/8"), *parse_network("::1")}; }

}  // namespace olmixbridge
