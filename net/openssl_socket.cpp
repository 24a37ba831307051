// SPDX-License-Identifier: MIT
#include "openssl_socket.h"

#include <openssl/err.h>

#include <cstdint>

#include "escaped_text.h"

namespace olmixnet {

namespace {

// Lets OpenSSL read and write a socket through receive and send. attach_socket makes a BIO of the
// one shared method and keeps the socket's number in its data pointer, where socket_of finds it
// when OpenSSL calls write_socket or read_socket. A call that finds no room or no data sets a
// retry flag, so that SSL_get_error reports a wait instead of a failure.
Socket socket_of(BIO* b) { return static_cast<Socket>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int write_socket(BIO* b, const char* p, int n) {
    BIO_clear_retry_flags(b);
    const long r = send(socket_of(b), p, static_cast<size_t>(n));
    if (r < 0 && would_block()) BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int read_socket(BIO* b, char* p, int n) {
    BIO_clear_retry_flags(b);
    const long r = receive(socket_of(b), p, static_cast<size_t>(n));
    if (r < 0 && would_block()) BIO_set_retry_read(b);
    return static_cast<int>(r);
}

// OpenSSL flushes during a handshake and takes 0 as a failure; nothing is buffered here, so a
// flush has succeeded at once.
long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "olmixnet socket");
        if (m && (BIO_meth_set_write(m, write_socket) != 1 || BIO_meth_set_read(m, read_socket) != 1 ||
                  BIO_meth_set_ctrl(m, control) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

std::string openssl_reason(const char* otherwise) {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return olmixlink::escaped(reason ? reason : otherwise);
}

bool attach_socket(SSL* ssl, Socket s) {
    BIO_METHOD* method = socket_method();
    BIO* b = method ? BIO_new(method) : nullptr;
    if (!b) return false;
    BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    BIO_set_init(b, 1);
    // The SSL takes over the BIO and frees it, once though it serves both directions. The socket
    // stays the caller's to close, as the method has no destroy callback.
    SSL_set_bio(ssl, b, b);
    return true;
}

}  // namespace olmixnet
