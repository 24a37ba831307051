// SPDX-License-Identifier: MIT
// A link library stand-in that many threads may call at once. Each link
// handle has an exchange of its own: the reply to a poll is made from the
// link's handle and the number of replies that link has had, so a thread
// that keeps to its own handle gets the same replies whatever other threads
// do. Every request is kept, per link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace responder {

inline constexpr uint32_t kLinks = 64;

// Forgets every link's requests and starts its replies over.
void reset();

// The requests that `link` was sent, each as the bytes that its `length` counts.
std::vector<std::vector<uint8_t>> requests(uint32_t link);

// How many replies `link` has placed.
size_t replies(uint32_t link);

}  // namespace responder
