// SPDX-License-Identifier: MIT
// A scripted stand-in for the controller's link library. It records every
// request (the bytes that its `length` counts), answers sends and receives
// from a script, and counts the yields between polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "olmix/olmix.h"

#if defined(_WIN32)
#define LINK_DOUBLE_EXPORT __declspec(dllexport)
#define LINK_DOUBLE_API extern "C" LINK_DOUBLE_EXPORT
#else
#define LINK_DOUBLE_EXPORT __attribute__((visibility("default")))
#define LINK_DOUBLE_API extern "C" LINK_DOUBLE_EXPORT
#endif

struct LinkDoubleReceive {
    uint32_t link;
    uint16_t capacity;  // the reply buffer's first field when the poll came
    uint32_t expectedReplyCode;
};

// Forget everything scripted and recorded.
LINK_DOUBLE_API void link_double_reset();
// The next sends answer these statuses, one each; unscripted sends answer 0.
LINK_DOUBLE_API void link_double_script_send(uint16_t status);
// The next receive answers `pending` times 6, then `status`; with status 0 it
// places `size` bytes of `image` into the reply buffer, from offset 2 on
// (offsets 0 and 1 hold the capacity that the library wrote). Scripts queue up.
LINK_DOUBLE_API void link_double_script_receive(uint32_t pending, uint16_t status, const uint8_t* image, size_t size);
LINK_DOUBLE_API size_t link_double_send_count();
LINK_DOUBLE_API size_t link_double_receive_count();
LINK_DOUBLE_API size_t link_double_yield_count();
// Request i: its `length` bytes (capped at 1024), and the handle it came with.
LINK_DOUBLE_API size_t link_double_request(size_t i, uint8_t* out, size_t room, uint32_t* link);
// The address that send i was handed.
LINK_DOUBLE_API const void* link_double_request_address(size_t i);
// Receive call i.
LINK_DOUBLE_API LinkDoubleReceive link_double_receive(size_t i);
// Until the next reset, every send also records the byte directly behind its
// counted bytes, read while the send runs (where a text's terminator lies in
// storage that ends with the call). Only for requests whose storage holds it.
LINK_DOUBLE_API void link_double_record_byte_behind();
// That byte of send i, or -1 where none was recorded.
LINK_DOUBLE_API int link_double_request_byte_behind(size_t i);
