// SPDX-License-Identifier: MIT
/*
 * olmixlink: the project's own link library. It carries the request and reply
 * messages of libolmix to a simulated controller, in this process or over TCP,
 * in the place of the controller's link library.
 *
 *   LinkHandle link;
 *   if (OlmixLinkOpen("sim", &link) == 0) {               in this process
 *       uint8_t mirror;
 *       OLMIX_Mirror(link, 0, &mirror, 0);
 *       OlmixLinkClose(link);
 *   }
 *   OlmixLinkOpen("tcp:127.0.0.1:47800", &link);           olmix-sim, or any peer
 *                                                          of the same framing
 *
 * Addresses: "sim" (simulated controller number 0 in this process), "sim:N"
 * (controller number N, 0 to 999, each a distinct machine: its own name
 * and values), "tcp:HOST:PORT"
 * (HOST a name, an IPv4 address or a bracketed IPv6 one), "tls:HOST:PORT"
 * (the same frames inside TLS 1.2 or later; see OlmixLinkOpenTls). Every "sim" link
 * opens a controller of its own; a "sim" address may end in ",hold", so that
 * the first poll of each request finds no reply yet.
 *
 * Threads: the entry points may be called from any thread. A receive takes
 * the oldest reply to a request that the calling thread sent on that link,
 * so threads that share a link never see each other's replies; a split
 * exchange (mode 1, later mode 2) collects in the order of its sends, and a
 * reply that a thread leaves when it ends reaches no other thread. Calls on
 * one link are served one at a time. Up to 64 requests wait on a link; when
 * all places are taken, uncollected ones whose time-out passed are dropped.
 *
 * Time-outs: a request that gets no reply within its link's time-out fails
 * with OLMIX_LINK_TIMEOUT, and its reply, should it still come, is dropped.
 * A link opened with OlmixLinkOpen follows the process-wide time-out; one
 * opened with OlmixLinkOpenWithTimeout or given OlmixLinkSetLinkTimeout has
 * its own. Every time-out is 1 to 3600000 ms; 0 and larger values are
 * refused (OLMIX_LINK_BAD_TIMEOUT), or ignored with one line to the log
 * where the call returns nothing.
 *
 * Outages: the call that meets a lost TCP connection fails (OLMIX_LINK_CLOSED,
 * or OLMIX_LINK_MALFORMED_FRAME when the peer broke the framing), and so do
 * the other requests waiting on it. A later send connects again by itself
 * within its time-out: the first at once, then, while the peer stays away,
 * after pauses that double from 100 ms up to 5 s; a send inside a pause
 * fails at once with OLMIX_LINK_CLOSED, a failed attempt with
 * OLMIX_LINK_CONNECT_FAILED. A request is never sent twice.
 */
#ifndef OLMIX_OLMIXLINK_H
#define OLMIX_OLMIXLINK_H

#include <stdint.h>

#include "olmix/olmix.h"

#if defined(OLMIXLINK_BUILDING_LIBRARY)
#if defined(_WIN32)
/* The DLL's module definition names every export, LinkSend and LinkReceive
 * at their ordinals, by the names without stdcall decoration. */
#define OLMIXLINK_API
#else
#define OLMIXLINK_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define OLMIXLINK_API __declspec(dllimport)
#else
#define OLMIXLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of the link library. 0 and 6 are those that libolmix knows; every
 * failure has a value of its own, apart from reply codes (0 to 255) and from
 * libolmix's limit statuses. */
#define OLMIX_LINK_OK 0u
#define OLMIX_LINK_PENDING 6u               /* no reply yet: poll again */
#define OLMIX_LINK_UNKNOWN_HANDLE 0xFE01u   /* not an open link */
#define OLMIX_LINK_CLOSED 0xFE02u           /* the connection is closed or lost */
#define OLMIX_LINK_REPLY_TOO_LARGE 0xFE03u  /* reply longer than the capacity; nothing written */
#define OLMIX_LINK_MALFORMED_FRAME 0xFE04u  /* the peer sent what is no frame or no reply */
#define OLMIX_LINK_TIMEOUT 0xFE05u          /* no reply within the time-out */
#define OLMIX_LINK_BAD_ADDRESS 0xFE06u      /* address is none of "sim", "sim:N", "tcp:HOST:PORT" */
#define OLMIX_LINK_CONNECT_FAILED 0xFE07u   /* no connection to HOST:PORT */
#define OLMIX_LINK_NOTHING_PENDING 0xFE08u  /* receive with no request waiting for its reply */
#define OLMIX_LINK_TOO_MANY_PENDING 0xFE09u /* 64 requests already wait for their replies */
#define OLMIX_LINK_NO_RESOURCES 0xFE0Au     /* out of memory or of system resources */
#define OLMIX_LINK_BAD_TIMEOUT 0xFE0Bu      /* a time-out of 0, or above 3600000 ms */
#define OLMIX_LINK_UNKNOWN_HOST 0xFE0Cu     /* HOST of tcp:HOST:PORT resolves to no address */
/* Statuses that olmix-bridge sends for a request instead of its reply. */
#define OLMIX_LINK_BUSY 0xFE0Du          /* the bridge's queue for the controller is full */
#define OLMIX_LINK_WRITE_REFUSED 0xFE0Eu /* the bridge lets no writes through to the controller */
#define OLMIX_LINK_TLS_HANDSHAKE 0xFE0Fu /* the TLS handshake failed, or the server refused this client */
#define OLMIX_LINK_TLS_CERTIFICATE                                           \
    0xFE10u /* the server's certificate is not trusted, expired, for another \
               host, or not the pinned one */
#define OLMIX_LINK_TLS_NOT_TLS                                                  \
    0xFE11u /* the peer does not speak TLS: it closed at the hello, or answered \
               with what is no TLS record */
#define OLMIX_LINK_TLS_SETTINGS                                                                            \
    0xFE12u                                /* TLS settings refused: a file unreadable, a pin malformed, or \
                                              settings for an address that is not tls: */
#define OLMIX_LINK_TLS_UNAVAILABLE 0xFE13u /* TLS is not built into this link library */

/* The controller's link library entry points, called by libolmix.
 * LinkSend takes the request's `length` bytes. LinkReceive places a reply of
 * at most the capacity that the reply buffer's first u16 announces, from
 * offset 2 on, and writes nothing else; offsets 0 and 1 keep the capacity. */
OLMIXLINK_API uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request);
OLMIXLINK_API uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode);

/* Asks, without waiting, whether the calling thread's oldest request on
 * `link` that still waits for its reply is settled: 0 when its reply came or
 * it failed (timed out, connection lost), so that LinkReceive returns at
 * once; OLMIX_LINK_PENDING when not yet; OLMIX_LINK_NOTHING_PENDING when
 * this thread has no request waiting there. One thread can so keep split
 * exchanges going on many links and collect each as its reply comes. */
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkPoll(LinkHandle link);

/* Opens a link to `address` (above); the link follows the process-wide
 * time-out. */
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpen(const char* address, LinkHandle* link);
/* Opens a link with a time-out of its own, in ms, for its connect and its
 * requests. */
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpenWithTimeout(const char* address, uint32_t milliseconds,
                                                           LinkHandle* link);
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkClose(LinkHandle link);

/* How a "tls:HOST:PORT" link checks its server and shows itself. Every field
 * may be NULL. A "tls:" address opened with OlmixLinkOpen or
 * OlmixLinkOpenWithTimeout checks the server against the system's trust
 * store and HOST (a name, or an IP address), with no client certificate. */
typedef struct OlmixLinkTls {
    uint32_t size;         /* sizeof(OlmixLinkTls), for later fields */
    const char* caFile;    /* PEM certificates of the CAs trusted in place of the system's */
    const char* pinSha256; /* the server certificate's SHA-256 in hex, colons allowed: that
                              certificate alone is taken, with no CA or host check */
    const char* certFile;  /* PEM client certificate (chain), for servers that ask for one */
    const char* keyFile;   /* its PEM private key; NULL: in certFile */
} OlmixLinkTls;

/* Opens a "tls:HOST:PORT" link with `tls` (NULL: the defaults above) and a
 * time-out of its own, in ms, that also bounds the handshake. Any other
 * address is refused with OLMIX_LINK_TLS_SETTINGS. */
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpenTls(const char* address, const OlmixLinkTls* tls, uint32_t milliseconds,
                                                   LinkHandle* link);

/* Per-link time-out, in ms, for this link's requests and connects from then
 * on. */
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkSetLinkTimeout(LinkHandle link, uint32_t milliseconds);
/* The process-wide time-out of links that have none of their own, for their
 * requests and connects from then on: 3000 ms unless the environment
 * variable OLMIX_LINK_TIMEOUT_MS (decimal digits, 1 to 3600000) says
 * otherwise. A value out of range is ignored and reported to the log. */
OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTimeout(uint32_t milliseconds);
/* Prints every request and reply frame to the log, in hex with its header
 * fields named; also on when the environment variable OLMIX_LINK_TRACE is 1. */
OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTrace(int enabled);

/* A host's log: receives each trace line and each failure line (a lost
 * connection, a connect again, an ignored setting) instead of stderr, one
 * line at a time, without a newline, from the thread whose call made it.
 * The handler must not call the link library. NULL restores stderr. */
typedef void(OLMIX_CALL* OlmixLinkLogHandler)(void* context, const char* line);
OLMIXLINK_API void OLMIX_CALL OlmixLinkSetLogHandler(OlmixLinkLogHandler handler, void* context);

/* A short name of a link status, or NULL if the value is none. */
OLMIXLINK_API const char* OLMIX_CALL OlmixLinkStatusName(uint16_t status);

#ifdef __cplusplus
}
#endif

#endif /* OLMIX_OLMIXLINK_H */
