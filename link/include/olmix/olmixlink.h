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
 * Every "sim" link opens a controller of its own. Over TCP, replies are
 * handed out in the order of the requests; a request that gets no reply
 * within the time-out fails with OLMIX_LINK_TIMEOUT, and its reply, should it
 * still come, is dropped: it is never given to a later request. A link whose
 * connection was lost or broken by a malformed frame stays failed until it is
 * closed and opened again. The entry points may be called from several
 * threads; calls on one link are served one at a time.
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
#define OLMIX_LINK_PENDING 6u              /* no reply yet: poll again */
#define OLMIX_LINK_UNKNOWN_HANDLE 0xFE01u  /* not an open link */
#define OLMIX_LINK_CLOSED 0xFE02u          /* the connection is closed or lost */
#define OLMIX_LINK_REPLY_TOO_LARGE 0xFE03u /* reply longer than the capacity; nothing written */
#define OLMIX_LINK_MALFORMED_FRAME 0xFE04u /* the peer sent what is no frame or no reply */
#define OLMIX_LINK_TIMEOUT 0xFE05u         /* no reply within the time-out */
#define OLMIX_LINK_BAD_ADDRESS 0xFE06u     /* address is neither "sim" nor "tcp:HOST:PORT" */
#define OLMIX_LINK_CONNECT_FAILED 0xFE07u  /* no connection to HOST:PORT */
#define OLMIX_LINK_NOTHING_PENDING 0xFE08u /* receive with no request waiting for its reply */
#define OLMIX_LINK_TOO_MANY_PENDING 0xFE09u /* 64 requests already wait for their replies */
#define OLMIX_LINK_NO_RESOURCES 0xFE0Au    /* out of memory or of system resources */

/* The controller's link library entry points, called by libolmix.
 * LinkSend takes the request's `length` bytes. LinkReceive places a reply of
 * at most the capacity that the reply buffer's first u16 announces, from
 * offset 2 on, and writes nothing else; offsets 0 and 1 keep the capacity. */
OLMIXLINK_API uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request);
OLMIXLINK_API uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode);

/* Opens a link: "sim" for a simulated controller in this process, or
 * "tcp:HOST:PORT" (HOST a name, an IPv4 address or a bracketed IPv6 one). */
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkOpen(const char* address, LinkHandle* link);
OLMIXLINK_API uint16_t OLMIX_CALL OlmixLinkClose(LinkHandle link);

/* How long a request may wait for its reply, and a connection for its
 * connect, from then on: 3000 ms unless the environment variable
 * OLMIX_LINK_TIMEOUT_MS says otherwise. */
OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTimeout(uint32_t milliseconds);
/* Prints every request and reply frame to stderr, in hex with its header
 * fields named; also on when the environment variable OLMIX_LINK_TRACE is 1. */
OLMIXLINK_API void OLMIX_CALL OlmixLinkSetTrace(int enabled);
/* A short name of a link status, or NULL if the value is none. */
OLMIXLINK_API const char* OLMIX_CALL OlmixLinkStatusName(uint16_t status);

#ifdef __cplusplus
}
#endif

#endif /* OLMIX_OLMIXLINK_H */
