// SPDX-License-Identifier: MIT
// The project's link library: hands out link handles for an address and
// carries libolmix's messages over them, to a simulated controller in this
// process (sim_link.h) or to a peer over TCP (tcp_link.h).
#include "olmix/olmixlink.h"

#include "core/status_names.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "address.h"
#include "escaped_text.h"
#include "link.h"
#include "log.h"
#include "settings.h"
#include "sim_link.h"
#include "tcp_link.h"
#include "timeout_value.h"
#include "tls.h"

// The shared status names know the link statuses by these values.
static_assert(olmix::status::kLinkPending == OLMIX_LINK_PENDING &&
                  olmix::status::kLinkFirstFailure == OLMIX_LINK_UNKNOWN_HANDLE &&
                  olmix::status::kLinkLastFailure == OLMIX_LINK_TLS_UNAVAILABLE,
              "link statuses of core/status_names.h");

namespace {

using namespace olmixlink;

// Every call looks its link up twice. The open links lie in shards by
// handle, each with a lock on a cache line of its own, so that threads that
// call on links of their own neither wait for each other here nor pass one
// lock's cache line from core to core. (Threads that share a link take
// turns on the link itself anyway.)
constexpr size_t kShards = 64;

struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<Link>> links;
};

struct Table {
    std::mutex nextMutex;
    uint32_t next = 1;  // handles are not reused, so a stale one stays unknown
    std::array<Shard, kShards> shards;
};

Table& table() {
    static Table t;
    return t;
}

Shard& shard_of(uint32_t handle) { return table().shards[handle % kShards]; }

std::shared_ptr<Link> lookup(uint32_t handle) {
    Shard& s = shard_of(handle);
    std::lock_guard lock(s.mutex);
    const auto it = s.links.find(handle);
    return it == s.links.end() ? nullptr : it->second;
}

uint32_t reserve_handle() {
    Table& t = table();
    std::lock_guard lock(t.nextMutex);
    if (t.next == 0) t.next = 1;
    return t.next++;
}

template <class Body>
uint16_t guarded(Body&& body) {
    try {
        return body();
    } catch (...) {
        return OLMIX_LINK_NO_RESOURCES;
    }
}

// `timeoutMs` 0: the link follows the process-wide default. `tls` only
// for a "tls:" address: null there takes the defaults.
uint16_t open_link(const char* text, uint32_t timeoutMs, const OlmixLinkTls* tls, bool tlsGiven, LinkHandle* handle) {
    if (!text || !handle) return OLMIX_LINK_BAD_ADDRESS;
    const auto address = parse_address(text);
    if (!address) return OLMIX_LINK_BAD_ADDRESS;
    if (tlsGiven && address->kind != Address::Kind::Tls) {
        log::line("olmixlink: TLS settings for " + quoted(text) + ", which is no tls: address");
        return OLMIX_LINK_TLS_SETTINGS;
    }
    std::shared_ptr<Link> l;
    if (address->kind == Address::Kind::Sim) {
        l = std::make_shared<SimLink>(reserve_handle(), timeoutMs, address->controller, address->hold);
    } else {
        std::shared_ptr<const TlsClient> client;
        if (address->kind == Address::Kind::Tls) {
            std::string why;
            if (const uint16_t refused = make_tls_client(tls, client, why)) {
                log::line("olmixlink: " + quoted(text) + ": " + why);
                return refused;
            }
        }
        if (!net::start()) return OLMIX_LINK_NO_RESOURCES;
        const uint32_t ms = timeoutMs != 0 ? timeoutMs : settings::default_timeout_ms();
        const uint32_t number = reserve_handle();
        Stream s;
        if (const uint16_t failed =
                connect_stream(*address, client.get(), number, Clock::now() + std::chrono::milliseconds(ms), s)) {
            return failed;
        }
        try {
            l = std::make_shared<TcpLink>(number, timeoutMs, *address, std::move(client), std::move(s));
        } catch (...) {
            s.tls.reset();
            net::close(s.fd);
            throw;
        }
    }
    {
        Shard& s = shard_of(l->handle());
        std::lock_guard lock(s.mutex);
        s.links.emplace(l->handle(), l);
    }
    *handle = l->handle();
    if (settings::trace()) log::line("olmixlink: link " + std::to_string(*handle) + " opened for " + text);
    return 0;
}

}  // namespace

extern "C" {

OLMIXLINK_API uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request) {
    return guarded([&]() -> uint16_t {
        const auto l = lookup(link);
        return l ? l->send(static_cast<const uint8_t*>(request)) : OLMIX_LINK_UNKNOWN_HANDLE;
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode) {
    // The library compares the reply code itself, and a reply of another
    // code is its to return: the link hands every reply over, and passes the
    // expected code on only to a peer that takes it (frame.h).
    return guarded([&]() -> uint16_t {
        const auto l = lookup(link);
        return l ? l->receive(static_cast<uint8_t*>(reply), expectedReplyCode) : OLMIX_LINK_UNKNOWN_HANDLE;
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkPoll(LinkHandle link) {
    return guarded([&]() -> uint16_t {
        const auto l = lookup(link);
        return l ? l->poll() : OLMIX_LINK_UNKNOWN_HANDLE;
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpen(const char* address, LinkHandle* link) {
    return guarded([&] { return open_link(address, 0, nullptr, false, link); });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpenWithTimeout(const char* address, uint32_t milliseconds,
                                                           LinkHandle* link) {
    return guarded([&]() -> uint16_t {
        if (!address || !link) return OLMIX_LINK_BAD_ADDRESS;
        if (!timeout_in_range(milliseconds)) return OLMIX_LINK_BAD_TIMEOUT;
        return open_link(address, milliseconds, nullptr, false, link);
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpenTls(const char* address, const OlmixLinkTls* tls, uint32_t milliseconds,
                                                   LinkHandle* link) {
    return guarded([&]() -> uint16_t {
        if (!address || !link) return OLMIX_LINK_BAD_ADDRESS;
        if (!timeout_in_range(milliseconds)) return OLMIX_LINK_BAD_TIMEOUT;
        return open_link(address, milliseconds, tls, true, link);
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkClose(LinkHandle link) {
    return guarded([&]() -> uint16_t {
        std::shared_ptr<Link> l;  // released outside the shard's lock
        Shard& s = shard_of(link);
        std::lock_guard lock(s.mutex);
        const auto it = s.links.find(link);
        if (it == s.links.end()) return OLMIX_LINK_UNKNOWN_HANDLE;
        l = std::move(it->second);
        s.links.erase(it);
        return 0;
    });
}

OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkSetLinkTimeout(LinkHandle link, uint32_t milliseconds) {
    return guarded([&]() -> uint16_t {
        const auto l = lookup(link);
        if (!l) return OLMIX_LINK_UNKNOWN_HANDLE;
        if (!timeout_in_range(milliseconds)) return OLMIX_LINK_BAD_TIMEOUT;
        l->set_timeout_ms(milliseconds);
        return 0;
    });
}

OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTimeout(uint32_t milliseconds) {
    guarded([&]() -> uint16_t {
        if (timeout_in_range(milliseconds)) {
            settings::set_default_timeout_ms(milliseconds);
        } else {
            log::line("olmixlink: " + timeout_refusal("OlmixLinkSetTimeout", std::to_string(milliseconds)) +
                      "; ignored, the time-out stays " + std::to_string(settings::default_timeout_ms()) + " ms");
        }
        return 0;
    });
}

OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTrace(int enabled) { settings::set_trace(enabled != 0); }

OLMIXLINK_API void OLMIX_CALL OlmixLinkSetLogHandler(OlmixLinkLogHandler handler, void* context) {
    log::set_handler(handler, context);
}

OLMIXLINK_API const char* OLMIX_CALL OlmixLinkStatusName(uint16_t status) {
    return olmix::status::link_status_name(status);
}

}  // extern "C"
