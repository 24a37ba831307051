// SPDX-License-Identifier: MIT
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "escaped_text.h"
#include "openssl_socket.h"
#include "tls_server.h"

namespace olmixsim::server {

namespace {

using olmixnet::openssl_reason;

// Repeat accept until Done before using receive and send. Those two report through moved, which
// leaves the details of a -1 in failed_ and wantsWrite_.
class OpenSslStream final : public TlsStream {
public:
    explicit OpenSslStream(olmixnet::SslSession ssl) : ssl_(std::move(ssl)) {}

    Step accept(std::string& why) override {
        // SSL_get_error also looks at the thread's error queue, so an entry left there by other
        // work on this thread would turn a plain WANT_READ into Failed.
        ERR_clear_error();
        const int r = SSL_accept(ssl_.get());
        if (r == 1) return Step::Done;
        switch (SSL_get_error(ssl_.get(), r)) {
        case SSL_ERROR_WANT_READ: return Step::WantRead;
        case SSL_ERROR_WANT_WRITE: return Step::WantWrite;
        default: why = openssl_reason("the client ended the connection"); return Step::Failed;
        }
    }
    long receive(void* p, size_t n) override {
        // SSL_read counts in int, so a larger n is capped at 1 << 30: a request for 3 GiB asks for
        // 1073741824 bytes and the cast cannot turn negative.
        return moved(SSL_read(ssl_.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 30))));
    }
    // After a -1 without failed(), the next send must offer the same bytes again, because OpenSSL
    // may already have encrypted them into a record. They may have moved to another address, which
    // the context's moving-buffer mode permits.
    long send(const void* p, size_t n) override {
        return moved(SSL_write(ssl_.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 30))));
    }
    bool failed() const override { return failed_; }
    bool wants_write() const override { return wantsWrite_; }
    size_t buffered() const override { return static_cast<size_t>(SSL_pending(ssl_.get())); }

private:
    // Translates the result of SSL_read or SSL_write. wantsWrite_ describes the latest call alone,
    // while failed_ stays set once a call has failed.
    long moved(int r) {
        wantsWrite_ = false;
        if (r > 0) return r;
        switch (SSL_get_error(ssl_.get(), r)) {
        case SSL_ERROR_WANT_READ: return -1;
        // A receive can end here too, since TLS may have to send a message of its own before it
        // can read on.
        case SSL_ERROR_WANT_WRITE: wantsWrite_ = true; return -1;
        // This is the peer's close_notify. A connection cut without one falls to the default case,
        // so a truncated stream is not taken for an orderly end.
        case SSL_ERROR_ZERO_RETURN: return 0;
        default:
            // The queue is the thread's and not this session's: entries left in it would be blamed
            // on the next session that the thread serves.
            ERR_clear_error();
            failed_ = true;
            return -1;
        }
    }

    olmixnet::SslSession ssl_;
    bool failed_ = false;
    bool wantsWrite_ = false;
};

class OpenSslServer final : public TlsServer {
public:
    explicit OpenSslServer(olmixnet::SslContext ctx) : ctx_(std::move(ctx)) {}
    std::unique_ptr<TlsStream> open(olmixnet::Socket fd) const override {
        // SSL_new takes its own reference to the context, so a stream may outlive the server that
        // opened it.
        olmixnet::SslSession ssl(SSL_new(ctx_.get()));
        if (!ssl || !olmixnet::attach_socket(ssl.get(), fd)) {
            ERR_clear_error();
            return nullptr;
        }
        return std::make_unique<OpenSslStream>(std::move(ssl));
    }

private:
    olmixnet::SslContext ctx_;
};

}  // namespace

std::unique_ptr<TlsServer> make_tls_server(const std::string& cert, const std::string& key, const std::string& clientCa,
                                           std::string& why) {
    // Stale entries would otherwise show up as the reason for a failure below.
    ERR_clear_error();
    olmixnet::SslContext ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        why = "no TLS context: " + openssl_reason("out of memory");
        return nullptr;
    }
    // Sends behave as a socket's: part of the bytes, the rest later.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The certificate is loaded before the key, because SSL_CTX_check_private_key compares the key
    // with the certificate already in the context.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
        why = "cannot read the certificate " + olmixlink::quoted(cert) + ": " + openssl_reason("unreadable");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        why = "cannot use the key " + olmixlink::quoted(key) + ": " + openssl_reason("unreadable");
        return nullptr;
    }
    if (!clientCa.empty()) {
        // The CA file is read twice for two uses: these names are sent to clients so that they can
        // choose a certificate, and the verify locations hold the CAs that the certificate is
        // checked against.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCa.c_str());
        if (!names || SSL_CTX_load_verify_locations(ctx.get(), clientCa.c_str(), nullptr) != 1) {
            // Until SSL_CTX_set_client_CA_list takes ownership of the list, it has to be freed by
            // hand.
            if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
            why = "cannot read the client CA file " + olmixlink::quoted(clientCa) + ": " +
                  openssl_reason("no certificate in it");
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(ctx.get(), names);
        // SSL_VERIFY_PEER alone would still admit a client that presents no certificate; the
        // second flag makes its handshake fail.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return std::make_unique<OpenSslServer>(std::move(ctx));
}

}  // namespace olmixsim::server
