// SPDX-License-Identifier: MIT
// TLS for "tls:" links: what a link trusts and shows, read once at open and
// kept for its connections again, and the session of one connection. Built
// with OpenSSL (tls_openssl.cpp); where the build has no TLS
// (tls_unavailable.cpp) make_tls_client answers OLMIX_LINK_TLS_UNAVAILABLE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frame.h"
#include "olmix/olmixlink.h"
#include "olmixnet/socket.h"

namespace olmixlink {

// One connection's TLS over its non-blocking socket.
class TlsSession {
public:
    virtual ~TlsSession() = default;
    // Bytes received; -1 when none are there yet; 0 when the connection
    // ended, failure() then says how (OLMIX_LINK_CLOSED, or
    // OLMIX_LINK_TLS_HANDSHAKE when the server refused this client after the
    // handshake, as TLS 1.3 servers do for a missing client certificate).
    virtual long receive(uint8_t* p, size_t n) = 0;
    virtual uint16_t failure() const = 0;
    // Why the connection ended, for the log; escaped.
    virtual std::string reason() const = 0;
    // Bytes received and decrypted that receive has not handed out yet: the
    // socket shows no data for them.
    virtual size_t buffered() const = 0;
    // Sends all of bytes[0..n) by `deadline`.
    virtual frame::Write send(const uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) = 0;
};

class TlsClient {
public:
    virtual ~TlsClient() = default;
    // The handshake with the server `host` on the connected socket `fd`, by
    // `deadline`: 0 with `session`; else OLMIX_LINK_TLS_HANDSHAKE,
    // OLMIX_LINK_TLS_CERTIFICATE, OLMIX_LINK_TLS_NOT_TLS or
    // OLMIX_LINK_TIMEOUT, with `why` (escaped) for the log.
    virtual uint16_t handshake(olmixnet::Socket fd, const std::string& host,
                               std::chrono::steady_clock::time_point deadline, std::unique_ptr<TlsSession>& session,
                               std::string& why) const = 0;
};

// Reads `settings` (null: the defaults of olmixlink.h): 0 with `client`, or
// OLMIX_LINK_TLS_SETTINGS with `why` (escaped), or
// OLMIX_LINK_TLS_UNAVAILABLE.
uint16_t make_tls_client(const OlmixLinkTls* settings, std::shared_ptr<const TlsClient>& client, std::string& why);

}  // namespace olmixlink
