// SPDX-License-Identifier: MIT
// A controller's link library, loaded at run time: its send and receive
// entry points (by name on Linux; by ordinal, 6 and 14, on Windows, as
// olmix.dll imports them) and, when it has one, the project's own open
// function, looked up by its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "olmix/olmix.h"

namespace olmixbridge {

using LinkSendFunction = uint16_t(OLMIX_CALL*)(uint32_t link, const void* request);
using LinkReceiveFunction = uint16_t(OLMIX_CALL*)(uint32_t link, void* reply, uint32_t expectedReplyCode);
using LinkOpenFunction = uint16_t(OLMIX_CALL*)(const char* address, LinkHandle* link);

struct LinkLibrary {
    LinkSendFunction send = nullptr;
    LinkReceiveFunction receive = nullptr;
    LinkOpenFunction open = nullptr;  // null when the library has none
};

// Loads the library at `path` for the life of the process, or says why not
// in `error`.
std::optional<LinkLibrary> load_link_library(const std::string& path, std::string& error);

}  // namespace olmixbridge
