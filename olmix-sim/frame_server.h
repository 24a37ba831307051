// SPDX-License-Identifier: MIT
// A bounded server of request frames (frame_coding.h) on TCP listeners, by a
// fixed pool of threads, each an event loop over its own connections (on
// POSIX a loop left with one connection waits in its receive instead). What
// answers a request is a Backend: olmix-sim's is the simulated controller,
// which answers at once, so that a connection's replies go out in the order
// of its requests; olmix-bridge's a link library, which answers later, from
// a thread of its own, so that they go out as they come. Every connection
// is greeted (frame_coding.h).
//
// No client can take the server down or hold its resources for ever:
// - at most `maxConnections` connections at once;
// - when a new client finds that cap reached, or no descriptor left to
//   accept it with, the connection silent longest is closed for it, if it
//   has been silent for `evictAfterMs` at least; else the new client is
//   accepted and closed at once, as is one that finds no memory left;
// - a frame whose first byte came must be whole within `frameTimeoutMs`, and
//   a reply that waits to be sent must go out within it (a client that does
//   not read its replies is dropped; the server itself never waits on one);
// - a connection that sends nothing for `idleTimeoutMs` is closed;
// - a request longer than any the controller takes (kLargestRequest bytes)
//   is read past and answered as malformed, so a connection's buffers have
//   a fixed size;
// - the pool is started once: a thread that cannot be started leaves the
//   others, at least the calling thread, to serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "olmixnet/socket.h"
#include "request_stream.h"

namespace olmixsim::server {

class TlsServer;

// Largest reply message, its capacity field included.
inline constexpr size_t kLargestReply = 124;
inline constexpr int kBacklog = 4096;  // the system may cap it (somaxconn)
inline constexpr unsigned kMaxThreads = 64;

// Requests that a connection may have with a backend that answers later:
// as many as a link lets wait at once, and as many replies as its out
// buffer holds.
inline constexpr size_t kMostLater = 64;
// The link status of a reply beyond kLargestReply (the link library's
// OLMIX_LINK_REPLY_TOO_LARGE).
inline constexpr uint16_t kReplyTooLarge = 0xFE03;

// A connection as a backend that answers later sees it.
class Session {
public:
    // Hands the outcome of a request taken with LaterCalls::take to the
    // connection, from any thread: a reply message from offset 2 on (its
    // `length` first) of at most kLargestReply - 2 bytes, or with status not
    // 0 a failure. Once for each request taken, and never after
    // LaterCalls::closing for the session has returned.
    virtual void complete(uint32_t sequence, uint16_t status, const uint8_t* reply, size_t n) = 0;
    // The client's address, "HOST:PORT".
    virtual const std::string& peer() const = 0;
    // The backend's own, for this connection.
    void* context = nullptr;

protected:
    ~Session() = default;
};

// What answers request messages: one function and what it works on, called
// from every serving thread at once.
struct Backend {
    // Answers the request message request[0..n) that came to listener number
    // `listener`: writes the whole reply message to reply[0..kLargestReply),
    // its offsets 0 and 1 (the receiver's capacity field) as it likes, and
    // returns its size, 4 at least. May throw std::bad_alloc: the connection
    // is then closed.
    size_t (*answer)(void* context, size_t listener, const uint8_t* request, size_t n, uint8_t* reply);
    void* context;
    // A backend that answers later (olmix-bridge's) calls these instead of
    // answer(); null for one that answers at once.
    const struct LaterCalls* later = nullptr;
};

// The calls of a backend that answers later, each given the backend's
// context and the number of the listener that the connection came to.
struct LaterCalls {
    // Whether a client from `peer` (its address as accepted) may connect;
    // one refused is closed at once.
    bool (*admit)(void* context, size_t listener, const sockaddr* peer, Session& session);
    // Takes a request; its outcome comes through the session's complete().
    // With `receiveFollows` its receive arguments come through arguments().
    void (*take)(void* context, size_t listener, Session& session, uint32_t sequence, bool receiveFollows,
                 const uint8_t* request, size_t n);
    void (*arguments)(void* context, size_t listener, Session& session, uint32_t sequence, uint16_t capacity,
                      uint32_t expectedReplyCode);
    // The connection goes: when it returns, no outcome comes to it any more.
    void (*closing)(void* context, size_t listener, Session& session);
};

struct ServeOptions {
    unsigned long threads = 0;            // 0: one for each core it may run on, at most 16
    unsigned long maxConnections = 1024;  // of all listeners together
    unsigned long frameTimeoutMs = 5000;
    unsigned long idleTimeoutMs = 600000;
    unsigned long evictAfterMs = 1000;  // silence that lets a new client take a connection's place
    unsigned long delayMs = 0;          // before sending each reply
    unsigned long dropAfter = 0;        // answer this many requests per connection, then close it; 0: never
    bool trace = false;                 // every frame to stderr
    const char* program = "olmix-sim";  // in front of its lines on stderr
    // Every connection inside TLS, its handshake within frameTimeoutMs; null:
    // plain TCP.
    const TlsServer* tls = nullptr;
};

// Whether listeners on `bind` may be served with `options`, asked before
// they listen: an address that other hosts reach needs TLS, or
// `insecurePlaintext`, which is then warned of. On stderr, under
// `program`'s name, the refusal or the warning.
bool may_listen(const ServeOptions& options, const std::string& bind, bool insecurePlaintext, const char* program);

// Serves the connections that come to the listening, non-blocking sockets
// `listeners` for ever, with `backend`; the calling thread serves too.
[[noreturn]] void serve(const ServeOptions& options, const std::vector<olmixnet::Socket>& listeners, Backend backend);

}  // namespace olmixsim::server
