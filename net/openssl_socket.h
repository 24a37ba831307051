// SPDX-License-Identifier: MIT
// OpenSSL's reads and writes through this socket layer, for the link's TLS
// and the frame server's: OpenSSL's own socket BIO writes with write(2),
// which raises SIGPIPE on a connection the peer closed.
#pragma once

#include <openssl/ssl.h>

#include "olmixnet/socket.h"

namespace olmixnet {

// Gives `ssl` reads and writes of `s` by receive and send; false without
// memory.
bool attach_socket(SSL* ssl, Socket s);

}  // namespace olmixnet
