// SPDX-License-Identifier: MIT
// The client networks that may connect to a served controller: CIDR blocks
// of IPv4 (127.0.0.0/8) and IPv6 (::1/128) addresses. A client's IPv4
// address reached through an IPv6 socket (::ffff:a.b.c.d) is that IPv4
// address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace olmixbridge {

struct Network {
    bool v6 = false;
    std::array<uint8_t, 16> address{};  // the first 4 bytes for IPv4
    unsigned prefix = 0;                // bits that must match
};

// "ADDRESS/BITS" or a lone address (all its bits); nothing for anything else,
// or for bits set behind the prefix (10.0.0.1/8 is a slip for 10.0.0.0/8).
std::optional<Network> parse_network(std::string_view text);

// A client's address, as the allow-list reads it.
struct ClientAddress {
    bool v6 = false;
    std::array<uint8_t, 16> address{};
};
ClientAddress client_address(const sockaddr* a);

// Whether the client lies in one of `networks`; an empty list lets none in.
bool allowed(const std::vector<Network>& networks, const ClientAddress& client);

// The loopback networks: the default allow-list.
std::vector<Network> loopback_networks();

}  // namespace olmixbridge
