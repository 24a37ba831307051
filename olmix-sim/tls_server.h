// SPDX-License-Identifier: MIT
// TLS for the frame server's connections: the server's certificate and key,
// and optionally the CAs whose client certificates it requires; and the TLS
// of one connection over its non-blocking socket. Built with OpenSSL
// (tls_server_openssl.cpp); where the build has no TLS
// (tls_server_unavailable.cpp) make_tls_server refuses with a reason.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "olmixnet/socket.h"

namespace olmixsim::server {

class TlsStream {
public:
    virtual ~TlsStream() = default;
    enum class Step { Done, WantRead, WantWrite, Failed };
    // One step of the handshake; `why` (escaped) with Failed.
    virtual Step accept(std::string& why) = 0;
    // As olmixnet::receive and send: bytes, 0 at the end, -1 when nothing
    // can move now (then wants_write() says whether the session waits for
    // room rather than data), or on a failure (failed()).
    virtual long receive(void* p, size_t n) = 0;
    virtual long send(const void* p, size_t n) = 0;
    virtual bool failed() const = 0;
    virtual bool wants_write() const = 0;
    // Decrypted bytes that receive has not handed out: the socket shows no
    // data for them.
    virtual size_t buffered() const = 0;
};

class TlsServer {
public:
    virtual ~TlsServer() = default;
    // The TLS of a new connection on `fd`, its handshake to come; null
    // without memory.
    virtual std::unique_ptr<TlsStream> open(olmixnet::Socket fd) const = 0;
};

// Reads the PEM files: null with `why` when one is unusable or the build has
// no TLS. `clientCa` empty: no client certificate asked for.
std::unique_ptr<TlsServer> make_tls_server(const std::string& cert, const std::string& key, const std::string& clientCa,
                                           std::string& why);

}  // namespace olmixsim::server
