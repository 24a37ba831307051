// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/log.h"

#include <cstdio>
#include <string>

#include "escaped_text.h"

namespace olmix::collect {

void log_line(std::string_view text) {
    const std::string line = "olmix collect: " + olmixlink::escaped(text) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace olmix::collect
