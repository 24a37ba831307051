// SPDX-License-Identifier: MIT
// Checks of a TOML configuration whose refusals name the file and line,
// "FILE:LINE: reason", as ConfigError: the collector's and olmix-bridge's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "olmix-cli/collect/config.h"

namespace olmix::collect {

class Checker {
public:
    explicit Checker(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(const toml::source_region& where, const std::string& reason) const {
        fail(where.begin.line, reason);
    }
    [[noreturn]] void fail(uint32_t line, const std::string& reason) const {
        throw ConfigError(path_ + ":" + std::to_string(line) + ": " + reason);
    }

    // Every key of `table` must be one of `known`.
    void only_keys(const toml::table& table, std::initializer_list<const char*> known, const std::string& where) const {
        for (const auto& entry : table) {
            const toml::key& key = entry.first;
            const bool ok = std::any_of(known.begin(), known.end(), [&](const char* k) { return key.str() == k; });
            if (!ok) fail(key.source(), "unknown key '" + std::string(key.str()) + "' in " + where);
        }
    }

    uint32_t number(const toml::node& node, const std::string& key, int64_t min, int64_t max) const {
        const auto* n = node.as_integer();
        if (!n) fail(node.source(), key + " must be a whole number");
        const int64_t v = n->get();
        if (v < min || v > max) {
            fail(node.source(), key + " must be from " + std::to_string(min) + " to " + std::to_string(max) + ", not " +
                                    std::to_string(v));
        }
        return static_cast<uint32_t>(v);
    }

    std::string text(const toml::node& node, const std::string& key) const {
        const auto* s = node.as_string();
        if (!s) fail(node.source(), key + " must be a string");
        return s->get();
    }

    const toml::array& array(const toml::node& node, const std::string& key) const {
        const auto* a = node.as_array();
        if (!a) fail(node.source(), key + " must be an array");
        return *a;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Files read are at most this large.
inline constexpr off_t kLargestFileBytes = off_t{16} << 20;

// The whole of a file a configuration reader reads (a configuration, a
// password file), or why not in `problem`. Opened without blocking, so that a FIFO
// without a writer is refused like a device; read no further than the cap,
// whatever size the file claims.
inline std::string read_regular_file(const std::string& path, std::string& problem) {
    const std::string tooLarge = "larger than " + std::to_string(kLargestFileBytes >> 20) + " MiB";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot read the file";
        return "";
    }
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if (st.st_size > kLargestFileBytes) {
        problem = tooLarge;
    }
    char chunk[65536];
    while (problem.empty()) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) problem = "cannot read the file";
        if (n > 0) text.append(chunk, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kLargestFileBytes)) problem = tooLarge;
    }
    ::close(fd);
    return text;
}

// `text` parsed as TOML; a syntax error is refused at its line.
inline toml::table parse_toml(const Checker& c, const std::string& text) {
    try {
        return toml::parse(text, c.path());
    } catch (const toml::parse_error& e) {
        c.fail(e.source(), std::string(e.description()));
    }
}

}  // namespace olmix::collect
