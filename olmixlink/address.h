// SPDX-License-Identifier: MIT
// The addresses that a link opens:
//   sim            the simulated controller number 0, in this process
//   sim:N          the simulated controller number N (0 to 999), a distinct
//                  machine with its own name and values
//   tcp:HOST:PORT  a peer of the TCP framing; HOST a name, an IPv4 address
//                  or a bracketed IPv6 address, PORT 1 to 65535
//   tls:HOST:PORT  the same peer, its frames inside TLS
// A "sim" address may end in ",hold": then the first poll of each request
// finds no reply yet, as with a controller that takes its time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olmixlink {

struct Address {
    enum class Kind { Sim, Tcp, Tls } kind = Kind::Sim;
    uint16_t controller = 0;  // sim
    bool hold = false;        // sim
    std::string host, port;   // tcp, tls
};

std::optional<Address> parse_address(std::string_view text);

// The addresses that parse_address takes, with their limits, for the
// messages that refuse one: "sim, sim:N (N 0 to 999), tcp:HOST:PORT or tls:HOST:PORT (...)".
std::string address_forms();

}  // namespace olmixlink
