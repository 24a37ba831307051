// SPDX-License-Identifier: MIT
// Reads arbitrary texts as the link library reads the texts that hosts,
// operators and configuration files give it: as a link address
// (OlmixLinkOpen, the command's --link, the collector's `link`, Python's
// Link()) and as a time-out (OLMIX_LINK_TIMEOUT_MS, --timeout). An accepted
// address, written out again, must read back the same, and a host must be
// one that the name resolver and a log line take as it is; an accepted
// time-out must be the value its digits say, in range, and the reason given
// for a refused one must be one line as a log line quotes it.
//
// Input: the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "address.h"
#include "escaped_text.h"
#include "olmixsim/sim.h"
#include "text_checks.h"
#include "timeout_value.h"

namespace {

using olmixlink::Address;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "link texts: %s (%zu bytes)\n", what, text.size());
    std::abort();
}

std::string written_out(const Address& a) {
    if (a.kind != Address::Kind::Sim) {
        const bool bracketed = a.host.find(':') != std::string::npos;
        return (a.kind == Address::Kind::Tcp ? "tcp:" : "tls:") + (bracketed ? "[" + a.host + "]" : a.host) + ":" +
               a.port;
    }
    return (a.controller == 0 ? std::string("sim") : "sim:" + std::to_string(a.controller)) + (a.hold ? ",hold" : "");
}

bool same(const Address& a, const Address& b) {
    return a.kind == b.kind && a.controller == b.controller && a.hold == b.hold && a.host == b.host &&
           std::stoul(a.port.empty() ? "0" : a.port) == std::stoul(b.port.empty() ? "0" : b.port);
}

void check_address(std::string_view text) {
    const auto a = olmixlink::parse_address(text);
    if (!a) return;
    if (a->kind != Address::Kind::Sim) {
        if (!text.starts_with(a->kind == Address::Kind::Tcp ? "tcp:" : "tls:")) {
            fail("a TCP or TLS address without its tcp: or tls:", text);
        }
        if (a->host.empty()) fail("an empty host", text);
        if (!text_checks::printable_utf8(a->host) || a->host.find(' ') != std::string::npos) {
            fail("a host with a space or control byte", text);
        }
        const unsigned long port = std::stoul(a->port);
        if (port < 1 || port > 65535) fail("a port out of range", text);
    } else if (a->controller > olmixsim::kLastController) {
        fail("a controller number out of range", text);
    }
    const auto again = olmixlink::parse_address(written_out(*a));
    if (!again || !same(*a, *again)) fail("an address written out reads back otherwise", text);
}

void check_timeout(std::string_view text) {
    if (const auto ms = olmixlink::parse_timeout_ms(text)) {
        if (!olmixlink::timeout_in_range(*ms)) fail("a time-out out of range", text);
        const size_t digits = text.find_first_not_of('0');
        if (digits == std::string_view::npos || text.substr(digits) != std::to_string(*ms)) {
            fail("a time-out other than its digits say", text);
        }
        return;
    }
    // As a log line quotes it: one line, whatever the text held.
    const std::string line = olmixlink::escaped(olmixlink::timeout_refusal("OLMIX_LINK_TIMEOUT_MS", text));
    if (!text_checks::printable_utf8(line)) fail("a refusal that logs as more than one line", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_address(text);
    check_timeout(text);
    return 0;
}
