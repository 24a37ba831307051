// SPDX-License-Identifier: MIT
// The addresses that a link opens:
//   sim            the simulated controller number 0, in this process
//   sim:N          the simulated controller number N (0 to 999), a distinct
//                  machine with its own name and values
//   tcp:HOST:PORT  a peer of the TCP framing; HOST a name, an IPv4 address
//                  or a bracketed IPv6 address, in printable ASCII without
//                  spaces or brackets of its own, PORT 1 to 65535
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

// Whether a host (a TCP link's, a broker's) is one that a resolver and a log
// line take as it is: printable ASCII without a space or bracket (the
// brackets belong to the address around it), as names are given to a
// resolver (a name of other letters in its ASCII form). A NUL would have the
// resolver read a shorter name, control bytes break log lines.
bool host_is_plain(std::string_view host);

// The addresses that parse_address takes, with their limits, for the
// messages that refuse one: "sim, sim:N (N 0 to 999), tcp:HOST:PORT or tls:HOST:PORT (...)".
std::string address_forms();

}  // namespace olmixlink
