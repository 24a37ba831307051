// SPDX-License-Identifier: MIT
// Where the link library's lines go: the trace of frames and the reports of
// failures and of settings it ignores. Each line reaches the host's log
// handler when one is set, otherwise stderr.
#pragma once

#include <string>

#include "olmix/olmixlink.h"

namespace olmixlink::log {

void set_handler(OlmixLinkLogHandler handler, void* context);

// One line, without a newline.
void line(const std::string& text);
// Every line of `text`, each ended by a newline.
void lines(const std::string& text);

}  // namespace olmixlink::log
