// SPDX-License-Identifier: MIT
// What the link's TLS and the frame server's share of OpenSSL: reads and
// writes through this socket layer (OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE on a connection the peer closed), owners of
// its objects, and its reasons for a failure.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "olmixnet/socket.h"

namespace olmixnet {

// Gives `ssl` reads and writes of `s` by receive and send; false without
// memory.
bool attach_socket(SSL* ssl, Socket s);

struct SslContextFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;
using SslSession = std::unique_ptr<SSL, SslFree>;

// OpenSSL's reason for this thread's last failure, escaped for a log line,
// or `otherwise` when there is none; the thread's queue of failures emptied.
std::string openssl_reason(const char* otherwise);

}  // namespace olmixnet
