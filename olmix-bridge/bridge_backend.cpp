// SPDX-License-Identifier: MIT
#include "bridge_backend.h"

namespace olmixbridge {

namespace {

using olmixsim::server::Session;

// `context` is the address that bridge_backend() put in the Backend, so the cast must name that
// same type.
Served& served_by(void* context) { return *static_cast<Served*>(context); }

// `listener` also indexes the controllers, because main adds one listener and one controller in
// each round of its loop. An empty allow-list means loopback, not everyone.
bool admit(void* context, size_t listener, const sockaddr* peer, Session& session) {
    Served& s = served_by(context);
    const ServedController& c = s.controllers[listener];
    if (allowed(c.allow.empty() ? loopback_networks() : c.allow, client_address(peer))) return true;
    s.audit.refused_connection(session.peer(), c.link->policy().name, "not in the controller's allow-list");
    return false;
}

void take(void* context, size_t listener, Session& session, uint32_t sequence, bool receiveFollows,
          const uint8_t* request, size_t n) {
    const uint16_t refused =
        served_by(context).controllers[listener].link->submit(session, sequence, request, n, receiveFollows);
    // Zero means queued, and the worker completes the request later. Any other status means that
    // nothing was queued, so it must be completed here, without a reply, or the client would wait
    // for nothing.
    if (refused != 0) session.complete(sequence, refused, nullptr, 0);
}

void arguments(void* context, size_t listener, Session& session, uint32_t sequence, uint16_t capacity,
               uint32_t expectedReplyCode) {
    served_by(context).controllers[listener].link->arguments(session, sequence, capacity, expectedReplyCode);
}

void closing(void* context, size_t listener, Session& session) {
    // Waits while an outcome is being handed over, so a complete() under way is over before this
    // returns.
    served_by(context).controllers[listener].link->forget(session);
}

// Never called: requests go to take().
size_t answer(void*, size_t, const uint8_t*, size_t, uint8_t*) { return 0; }

constexpr olmixsim::server::LaterCalls kLaterCalls{admit, take, arguments, closing};

}  // namespace

// kLaterCalls has static storage, so its address stays good after the return.
olmixsim::server::Backend bridge_backend(Served& served) { return {answer, &served, &kLaterCalls}; }

}  // namespace olmixbridge
