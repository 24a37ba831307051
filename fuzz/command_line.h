// SPDX-License-Identifier: MIT
// A command line from a fuzzer's input: the arguments after the program's
// name, each ended by a NUL byte (the last one by the end of the input), at
// most 64, and the argv that a program's main() would get for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> command_line(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size && args.size() < 64;) {
        size_t end = at;
        while (end < size && data[end] != 0) ++end;
        args.emplace_back(text + at, end - at);
        at = end + 1;
    }
    return args;
}

// argv for `args` behind `program`, valid while `args` lives.
inline std::vector<const char*> argv_of(const char* program, const std::vector<std::string>& args) {
    std::vector<const char*> argv{program};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return argv;
}
