// SPDX-License-Identifier: MIT
// Text from outside (a controller, a file, a variable, an argument) as it is
// written into a line of a log, of the command's text output, of a CSV cell
// or of a JSON string: every control character escaped, so that nothing it
// holds can end the line, move a terminal's cursor or make the output
// invalid UTF-8. One rule for every such line.
#pragma once

#include <string>
#include <string_view>

namespace olmixlink {

enum class Escapes {
    C,     // \n \r \t \\ and \xNN, as C and Python write them
    Json,  // \n \r \t \\ and \u00NN, as JSON wants them
};

// `text` read as UTF-8, with `\` and `quote` (when not NUL) escaped and
// every control character (U+0000 to U+001F, U+007F to U+009F) as \n, \r,
// \t or \xNN (Json: \u00NN). A byte that is not part of valid UTF-8 is
// escaped the same way, as its own value, so the result is always valid
// UTF-8.
std::string escaped(std::string_view text, char quote = '\0', Escapes escapes = Escapes::C);

// `text` escaped and between two `quote` characters.
std::string quoted(std::string_view text, char quote = '\'');

}  // namespace olmixlink
