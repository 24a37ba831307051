// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "escaped_text.h"
#include "openssl_socket.h"
#include "tls.h"

namespace olmixlink {

namespace {

using olmixnet::openssl_reason;

namespace net = olmixnet;
using Clock = std::chrono::steady_clock;
using Digest = std::array<uint8_t, 32>;

// 64 hex digits, colons between them allowed, as `openssl x509 -fingerprint
// -sha256` prints them.
bool parse_pin(const char* text, Digest& out) {
    // Makes TLS client connections with OpenSSL. make_tls_client turns the settings into one
    // context, which an OpenSslClient keeps for each connection of its link. handshake runs on a
    // socket already connected, checks the server by its pin or else by chain and name, and hands
    // over an OpenSslSession for the traffic. While it runs, the callbacks seen_message and
    // pinned_verify report through a PinCheck attached to the session. The socket does not block,
    // so connecting and sending repeat their call after waiting for the direction that OpenSSL
    // asks for.
    std::string hex;
    for (const char* p = text; *p; ++p) {
        if (*p == ':') continue;
        // Refuses a 65th digit as soon as it comes. Colons are skipped wherever they stand, so
        // 3F:A0 and 3FA0 read the same.
        if (!std::isxdigit(static_cast<unsigned char>(*p)) || hex.size() == 64) return false;
        hex += *p;
    }
    if (hex.size() != 64) return false;
    // Two digits make a byte: 3F gives 0x3F. They were checked above, so std::stoul cannot throw.
    for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

std::string hex_of(const Digest& d) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : d) {
        // Bytes 0x0A, 0xFF read 0A:FF, a form that parse_pin takes back.
        if (!s.empty()) s += ':';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Decides how handshake names the server: an address is matched against the addresses in the
// certificate and is not sent as a server name. The 16 bytes hold either family.
bool is_ip_address(const std::string& host) {
    uint8_t buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What a handshake learns: of a pinned server's certificate, and whether
// the server asked for a client certificate.
struct PinCheck {
    // Points into the OpenSslClient, which outlives the handshake; null when the chain is checked
    // instead.
    const Digest* pin = nullptr;
    bool matched = false;
    std::string seen;  // the leaf's digest, when it is another
    bool certificateRequested = false;
};

// OpenSSL calls this for messages in both directions. The first byte of a handshake message is its
// type, so a received certificate request is known without parsing the rest.
void seen_message(int write, int /*version*/, int contentType, const void* buf, size_t n, SSL* ssl, void*) {
    if (write || contentType != SSL3_RT_HANDSHAKE || n == 0) return;
    if (static_cast<const uint8_t*>(buf)[0] != SSL3_MT_CERTIFICATE_REQUEST) return;
    if (auto* check = static_cast<PinCheck*>(SSL_get_app_data(ssl))) check->certificateRequested = true;
}

// Longest wait, after a TLS 1.3 handshake in which the server asked for a
// client certificate, for its verdict on it. TLS 1.3 ends the client's side
// of the handshake before the server has judged the certificate; a refusal
// comes as an alert, which the first request would otherwise meet, or lose
// to a reset. An OpenSSL server that accepts sends its session tickets at
// once; a server that sends nothing costs this wait, once per connect.
constexpr std::chrono::milliseconds kVerdictWait{500};

// 0 when the server accepted this client, or OLMIX_LINK_TLS_HANDSHAKE.
uint16_t await_verdict(SSL* ssl, net::Socket fd, Clock::time_point deadline, std::string& why) {
    // Counts the raw bytes read so far. A later rise shows that the server sent something, even
    // when it holds no application data.
    const uint64_t before = BIO_number_read(SSL_get_rbio(ssl));
    const Clock::time_point until = std::min(deadline, Clock::now() + kVerdictWait);
    for (;;) {
        uint8_t byte;
        // The peek makes OpenSSL process what has come, tickets or an alert, yet leaves
        // application data in place for the first receive.
        const int r = SSL_peek(ssl, &byte, 1);
        if (r > 0) return 0;
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            why = "the server refused this client after the handshake: " +
                  openssl_reason("it closed the connection (no client certificate it trusts?)");
            return OLMIX_LINK_TLS_HANDSHAKE;
        }
        if (BIO_number_read(SSL_get_rbio(ssl)) > before) return 0;  // tickets: it went on
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        // Silence counts as acceptance. A refusal that comes later is met by
        // OpenSslSession::receive, which reports the same status.
        if (left <= 0) return 0;
        net::wait(fd, e == SSL_ERROR_WANT_WRITE, static_cast<int>(left));
    }
}

// The return value overrides OpenSSL's own verdict on a certificate, so an expired or self-signed
// one passes when its digest is the pinned one. The host name plays no part in this.
int pinned_verify(int /*preverified*/, X509_STORE_CTX* store) {
    // The chain is not judged, only the server's own certificate (depth 0).
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    // The store leads back to its SSL object, whose app data is the PinCheck that handshake put
    // there.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = static_cast<PinCheck*>(SSL_get_app_data(ssl));
    Digest d{};
    unsigned int n = 0;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    // Without a digest the handshake fails and `seen` stays empty, so refusal does not report it
    // as another certificate.
    if (!leaf || X509_digest(leaf, EVP_sha256(), d.data(), &n) != 1 || n != d.size()) return 0;
    check->matched = d == *check->pin;
    if (!check->matched) check->seen = hex_of(d);
    return check->matched ? 1 : 0;
}

// Holds the TLS state of one connection; the link closes the socket after destroying this. When
// receive answers 0, failure() and reason() tell why, so they must be read before the session
// goes.
class OpenSslSession final : public TlsSession {
public:
    OpenSslSession(olmixnet::SslSession ssl, net::Socket fd) : ssl_(std::move(ssl)), fd_(fd) {}

    long receive(uint8_t* p, size_t n) override {
        // SSL_read takes an int, so a larger size is cut to 1 << 30; the caller sees a shorter
        // read.
        const int r = SSL_read(ssl_.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (r > 0) return r;
        switch (SSL_get_error(ssl_.get(), r)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return -1;
        case SSL_ERROR_ZERO_RETURN: ended(OLMIX_LINK_CLOSED, "the server closed the TLS session"); break;
        case SSL_ERROR_SSL: {
            // Peeks, so the error is still queued when openssl_reason runs. OpenSSL gives a
            // received alert as 1000 plus its number: alert 116, certificate required, has reason
            // 1116.
            const unsigned long e = ERR_peek_last_error();
            // An alert from the server: it refused this client, which TLS
            // 1.3 learns only after its own side of the handshake.
            const bool alert = ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) >= SSL_AD_REASON_OFFSET;
            ended(alert ? OLMIX_LINK_TLS_HANDSHAKE : OLMIX_LINK_CLOSED, openssl_reason("TLS failure"));
            break;
        }
        default: ended(OLMIX_LINK_CLOSED, openssl_reason("the connection ended")); break;
        }
        return 0;
    }
    uint16_t failure() const override { return failure_; }
    std::string reason() const override { return reason_; }
    size_t buffered() const override { return static_cast<size_t>(SSL_pending(ssl_.get())); }

    // `n` must be above 0 and fit an int; a frame meets the first by its header. A retry has to
    // offer the same bytes, which the loop does. After TimedOut part of a record may be out, so
    // the session cannot carry another frame; TcpLink disconnects on any result but Done.
    frame::Write send(const uint8_t* p, size_t n, Clock::time_point deadline) override {
        for (;;) {
            const int r = SSL_write(ssl_.get(), p, static_cast<int>(n));
            if (r > 0) return frame::Write::Done;  // all of it: partial writes are off
            const int e = SSL_get_error(ssl_.get(), r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                ended(OLMIX_LINK_CLOSED, openssl_reason("the connection ended"));
                return frame::Write::Failed;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return frame::Write::TimedOut;
            // A wait longer than a minute is split into rounds; the deadline is checked before
            // each one.
            net::wait(fd_, e == SSL_ERROR_WANT_WRITE, static_cast<int>(std::min<long long>(left, 60000)));
        }
    }

private:
    void ended(uint16_t status, std::string why) {
        failure_ = status;
        reason_ = std::move(why);
    }

    olmixnet::SslSession ssl_;
    net::Socket fd_;
    uint16_t failure_ = OLMIX_LINK_CLOSED;
    std::string reason_;
};

// One context and an optional pin serve the first connection of a link and those made again later.
// handshake is const and keeps its changing state in the new session and on its own stack.
class OpenSslClient final : public TlsClient {
public:
    OpenSslClient(olmixnet::SslContext ctx, std::optional<Digest> pin) : ctx_(std::move(ctx)), pin_(pin) {}

    // `session` is set only on success. The socket stays the caller's, and connect_stream closes
    // it on failure.
    uint16_t handshake(net::Socket fd, const std::string& host, Clock::time_point deadline,
                       std::unique_ptr<TlsSession>& session, std::string& why) const override {
        // SSL_get_error also looks at the thread's error queue, so an error left by an earlier
        // call would be taken for one of this handshake.
        ERR_clear_error();
        olmixnet::SslSession ssl(SSL_new(ctx_.get()));
        if (!ssl || !net::attach_socket(ssl.get(), fd)) {
            why = openssl_reason("no memory for a TLS session");
            return OLMIX_LINK_NO_RESOURCES;
        }
        PinCheck check;
        SSL_set_app_data(ssl.get(), &check);
        SSL_set_msg_callback(ssl.get(), seen_message);
        const bool ip = is_ip_address(host);
        if (pin_) {
            check.pin = &*pin_;
            // Needed for each session, as make_tls_client leaves the context's verify mode alone
            // when there is a pin.
            SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, pinned_verify);
        } else {
            // The chain alone shows that a trusted CA signed the certificate; this ties it to the
            // host, without which a certificate for another host would pass.
            const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                                 : SSL_set1_host(ssl.get(), host.c_str());
            if (named != 1) {
                why = "cannot check the server's certificate for " + quoted(host);
                return OLMIX_LINK_TLS_SETTINGS;
            }
        }
        // The server name extension carries host names, not addresses.
        if (!ip) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        for (;;) {
            const int r = SSL_connect(ssl.get());
            if (r == 1) break;
            const int e = SSL_get_error(ssl.get(), r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                // Rounded up, so 0.3 ms left still waits 1 ms and a time-out is reported only once
                // the deadline is reached.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) {
                    why = "the TLS handshake did not finish within the time-out";
                    return OLMIX_LINK_TIMEOUT;
                }
                net::wait(fd, e == SSL_ERROR_WANT_WRITE, static_cast<int>(std::min<long long>(left, 60000)));
                continue;
            }
            return refusal(ssl.get(), e, check, why);
        }
        // In TLS 1.2 the server judges the client's certificate before the handshake ends, so
        // SSL_connect has already met a refusal.
        if (check.certificateRequested && SSL_version(ssl.get()) == TLS1_3_VERSION) {
            if (const uint16_t refused = await_verdict(ssl.get(), fd, deadline, why)) return refused;
        }
        SSL_set_msg_callback(ssl.get(), nullptr);
        // `check` ends with this call while the session lives on, so the pointer to it goes, as
        // does the callback that uses it.
        SSL_set_app_data(ssl.get(), nullptr);
        session = std::make_unique<OpenSslSession>(std::move(ssl), fd);
        return 0;
    }

private:
    // Turns a failed SSL_connect into a status, the most telling cause first: a certificate other
    // than the pinned one, then a failed chain or name check, then a peer that speaks no TLS, and
    // last a connection that merely ended.
    uint16_t refusal(SSL* ssl, int e, const PinCheck& check, std::string& why) const {
        if (pin_ && !check.matched && !check.seen.empty()) {
            ERR_clear_error();
            why = "the server's certificate has SHA-256 " + check.seen + ", not the pinned " + hex_of(*pin_);
            return OLMIX_LINK_TLS_CERTIFICATE;
        }
        // This is X509_V_OK too when no certificate came, so an earlier break falls through to the
        // tests below.
        const long verified = SSL_get_verify_result(ssl);
        if (!pin_ && verified != X509_V_OK) {
            ERR_clear_error();
            why = std::string("the server's certificate: ") + X509_verify_cert_error_string(verified);
            return OLMIX_LINK_TLS_CERTIFICATE;
        }
        const unsigned long last = ERR_peek_last_error();
        // Reason numbers are counted per library, so one from another library becomes 0 and cannot
        // match the SSL reasons below.
        const int reason = ERR_GET_LIB(last) == ERR_LIB_SSL ? ERR_GET_REASON(last) : 0;
        // Nothing came back to the hello, or what came is no TLS record.
        const bool silent = BIO_number_read(SSL_get_rbio(ssl)) == 0;
        // A plain-text answer such as HTTP/1.1 puts the letters TT, 0x5454, where a record has its
        // version, and that is no TLS version.
        if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
            (silent &&
             (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING))) {
            why = silent ? "the peer closed the connection at the TLS hello: not a TLS server?"
                         : "the peer answered with what is no TLS record (" + openssl_reason("not TLS") + ")";
            ERR_clear_error();
            return OLMIX_LINK_TLS_NOT_TLS;
        }
        why = openssl_reason("the connection ended during the TLS handshake");
        return OLMIX_LINK_TLS_HANDSHAKE;
    }

    olmixnet::SslContext ctx_;
    std::optional<Digest> pin_;
};

}  // namespace

uint16_t make_tls_client(const OlmixLinkTls* settings, std::shared_ptr<const TlsClient>& client, std::string& why) {
    // All null, which is what a null `settings` means: no pin, the system's trust store and no
    // client certificate.
    OlmixLinkTls s{};
    if (settings) {
        // Checked before the copy, which would read past the end of a smaller structure. A larger
        // one is accepted, and the part known here is copied.
        if (settings->size < sizeof(OlmixLinkTls)) {
            why = "OlmixLinkTls.size is " + std::to_string(settings->size) + ", not " +
                  std::to_string(sizeof(OlmixLinkTls));
            return OLMIX_LINK_TLS_SETTINGS;
        }
        s = *settings;
    }
    ERR_clear_error();
    olmixnet::SslContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        why = openssl_reason("no TLS context");
        return OLMIX_LINK_NO_RESOURCES;
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::optional<Digest> pin;
    // With a pin the chain is not judged, so neither the CA file nor the system's store is read.
    if (s.pinSha256) {
        Digest d{};
        if (!parse_pin(s.pinSha256, d)) {
            why = "the pin " + quoted(s.pinSha256) + " is no SHA-256 fingerprint (64 hex digits, colons allowed)";
            return OLMIX_LINK_TLS_SETTINGS;
        }
        pin = d;
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        // A CA file takes the place of the system's store; it is not added to it.
        const int trusted = s.caFile ? SSL_CTX_load_verify_locations(ctx.get(), s.caFile, nullptr)
                                     : SSL_CTX_set_default_verify_paths(ctx.get());
        if (trusted != 1) {
            why = s.caFile ? "cannot read the CA file " + quoted(s.caFile) + ": " + openssl_reason("unreadable")
                           : "cannot read the system's trust store: " + openssl_reason("unreadable");
            return OLMIX_LINK_TLS_SETTINGS;
        }
    }
    if (s.keyFile && !s.certFile) {
        why = "a client key without its certificate";
        return OLMIX_LINK_TLS_SETTINGS;
    }
    if (s.certFile) {
        // Without a key file, the certificate's file must hold the key as well.
        const char* key = s.keyFile ? s.keyFile : s.certFile;
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), s.certFile) != 1) {
            why = "cannot read the client certificate " + quoted(s.certFile) + ": " + openssl_reason("unreadable");
            return OLMIX_LINK_TLS_SETTINGS;
        }
        // The key is checked against the certificate loaded above, so a pair that does not match
        // fails at open and not at the first handshake.
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            why = "cannot use the client key " + quoted(key) + ": " + openssl_reason("unreadable");
            return OLMIX_LINK_TLS_SETTINGS;
        }
    }
    client = std::make_shared<OpenSslClient>(std::move(ctx), pin);
    return 0;
}

}  // namespace olmixlink
