// SPDX-License-Identifier: MIT
#include "bridge_backend.h"

namespace olmixbridge {

bool BridgeBackend::admit(size_t listener, const sockaddr* peer, olmixsim::server::Session& session) {
    const ServedController& c = controllers_[listener];
    const ClientAddress client = client_address(peer);
    if (allowed(c.allow.empty() ? loopback_networks() : c.allow, client)) return true;
    audit_.refused_connection(session.peer(), c.link->policy().name, "not in the controller's allow-list");
    return false;
}

void BridgeBackend::take(size_t listener, olmixsim::server::Session& session, uint32_t sequence, bool receiveFollows,
                         const uint8_t* request, size_t n) {
    const uint16_t refused = controllers_[listener].link->submit(session, sequence, request, n, receiveFollows);
    if (refused != 0) session.complete(sequence, refused, nullptr, 0);
}

void BridgeBackend::arguments(size_t listener, olmixsim::server::Session& session, uint32_t sequence, uint16_t capacity,
                              uint32_t expectedReplyCode) {
    controllers_[listener].link->arguments(session, sequence, capacity, expectedReplyCode);
}

void BridgeBackend::closing(size_t listener, olmixsim::server::Session& session) {
    controllers_[listener].link->forget(session);
}

}  // namespace olmixbridge
