// SPDX-License-Identifier: MIT
#include "address.h"

#include <algorithm>

#include "olmixsim/sim.h"

namespace olmixlink {

namespace {

constexpr unsigned kLastPort = 65535;

// The empty test is needed because all_of is true for an empty range. Signs and spaces are refused
// as well.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 5 decimal digits of a value from `lowest` to `highest` (at most 65535).
std::optional<uint16_t> parse_u16(std::string_view s, unsigned lowest, unsigned highest) {
    // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check.
    // Leading zeros count: "00080" is 80, "000080" is refused.
    if (!all_digits(s) || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v < lowest || v > highest) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// May leave `out` partly filled when it returns false; parse_address then drops the whole Address.
bool parse_tcp(std::string_view rest, Address& out) {
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        // For "[::1]:80" close is 4 and the colon is at 5, which gives host "::1" and port "80".
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string_view::npos) return false;
        out.host = rest.substr(0, colon);
        // An IPv6 address without brackets is refused, since in "::1:80" the last group and the
        // port cannot be told apart.
        if (out.host.find(':') != std::string::npos) return false;
    }
    out.port = rest.substr(colon + 1);
    // The port is checked as a number but kept as the text that was given.
    return !out.host.empty() && host_is_plain(out.host) && parse_u16(out.port, 1, kLastPort).has_value();
}

}  // namespace

bool host_is_plain(std::string_view host) {
    // The two bounds also exclude bytes from 0x80 up, whether char is signed or not. An empty host
    // passes, so parse_tcp tests for that itself.
    return std::all_of(host.begin(), host.end(), [](char c) { return c > ' ' && c < '\x7f' && c != '[' && c != ']'; });
}

std::optional<Address> parse_address(std::string_view text) {
    Address a;
    std::string_view options;
    // These forms return before the comma is looked for, so a ",hold" behind them stays in the
    // port and fails its digit check.
    if (text.starts_with("tcp:") || text.starts_with("tls:")) {
        a.kind = text.starts_with("tcp:") ? Address::Kind::Tcp : Address::Kind::Tls;
        if (!parse_tcp(text.substr(4), a)) return std::nullopt;
        return a;
    }
    const size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
        options = text.substr(comma + 1);
        text = text.substr(0, comma);
    }
    if (text.starts_with("sim:")) {
        const auto n = parse_u16(text.substr(4), 0, olmixsim::kLastController);
        if (!n) return std::nullopt;
        a.controller = *n;
    } else if (text != "sim") {
        return std::nullopt;
    }
    // Tests for the comma and not for option text, so that "sim," with nothing behind it is
    // refused.
    if (comma != std::string_view::npos) {
        if (options != "hold") return std::nullopt;
        a.hold = true;
    }
    return a;
}

std::string address_forms() {
    return "sim, sim:N (N 0 to " + std::to_string(olmixsim::kLastController) +
           "), tcp:HOST:PORT or tls:HOST:PORT (PORT 1 to " + std::to_string(kLastPort) + ", an IPv6 HOST in brackets)";
}

}  // namespace olmixlink
