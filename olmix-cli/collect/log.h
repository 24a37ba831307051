// SPDX-License-Identifier: MIT
// The collector's lines on stderr. They quote outside input (a file's
// values, a broker's answer): each line is escaped, so nothing it quotes can
// split it or reach the terminal as a control character.
#pragma once

#include <string_view>

namespace olmix::collect {

// "olmix collect: TEXT" and a line end, in one write.
void log_line(std::string_view text);

}  // namespace olmix::collect
