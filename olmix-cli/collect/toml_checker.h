// SPDX-License-Identifier: MIT
// Checks of a TOML configuration whose refusals name the file and line,
// "FILE:LINE: reason", as ConfigError: the collector's and olmix-bridge's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <utf8cpp/utf8.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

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

// toml++ 3.3 (Debian 12's) asks of characters outside ASCII whether they are
// whitespace where TOML wants none of them (outside strings and comments,
// and behind a line-ending backslash), and for many (U+00A1 to U+0499 among
// them) reaches an "unreachable" branch, whose behaviour is undefined. So
// the reader is given the text in ASCII alone, with the same meaning: such a
// character in a "..." string as its \u escape, in a comment as a space;
// outside strings and comments, and in a '...' string (which has no
// escapes), it is refused. `line` tells where, when nothing is given.
struct AsciiToml {
    std::string text;
    uint32_t line = 0;  // of a refused character
    const char* reason = "";
};

inline AsciiToml ascii_toml(std::string_view text) {
    AsciiToml out;
    if (!utf8::is_valid(text.begin(), text.end())) {
        out.line =
            1 + static_cast<uint32_t>(std::count(text.begin(), utf8::find_invalid(text.begin(), text.end()), '\n'));
        out.reason = "not UTF-8";
        return out;
    }
    enum class In { Toml, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Toml;
    const auto at = [&](std::string_view::iterator i, std::string_view s) {
        return static_cast<size_t>(text.end() - i) >= s.size() && std::string_view(&*i, s.size()) == s;
    };
    uint32_t line = 1;
    for (auto i = text.begin(); i != text.end();) {
        const char c = *i;
        if (static_cast<unsigned char>(c) >= 0x80) {
            const uint32_t cp = utf8::next(i, text.end());
            if (in == In::Basic || in == In::MultiBasic) {
                char escape[12];
                std::snprintf(escape, sizeof escape, cp > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(cp));
                out.text += escape;
            } else if (in == In::Comment) {
                out.text += ' ';
            } else {
                out.line = line;
                out.reason = in == In::Toml
                                 ? "a character outside ASCII outside a string or comment"
                                 : "a character outside ASCII in a '...' string: write it in a \"...\" string";
                return out;
            }
            continue;
        }
        size_t n = 1;  // bytes taken as they are
        switch (in) {
        case In::Toml:
            if (c == '#') in = In::Comment;
            if (c == '"') in = at(i, "\"\"\"") ? (n = 3, In::MultiBasic) : In::Basic;
            if (c == '\'') in = at(i, "'''") ? (n = 3, In::MultiLiteral) : In::Literal;
            break;
        case In::Comment:
            if (c == '\n') in = In::Toml;
            break;
        case In::Basic:
        case In::MultiBasic:
            if (c == '\\' && i + 1 != text.end() && static_cast<unsigned char>(i[1]) < 0x80) n = 2;  // an escape
            if (in == In::Basic && (c == '"' || c == '\n')) in = In::Toml;
            if (in == In::MultiBasic && at(i, "\"\"\"")) n = 3, in = In::Toml;
            break;
        case In::Literal:
            if (c == '\'' || c == '\n') in = In::Toml;
            break;
        case In::MultiLiteral:
            if (at(i, "'''")) n = 3, in = In::Toml;
            break;
        }
        for (size_t k = 0; k < n; ++k, ++i) line += *i == '\n';
        out.text.append(&*(i - static_cast<std::ptrdiff_t>(n)), n);
    }
    return out;
}

// `text` parsed as TOML (given to the reader as ascii_toml() makes it); a
// syntax error is refused at its line.
inline toml::table parse_toml(const Checker& c, const std::string& text) {
    const AsciiToml ascii = ascii_toml(text);
    if (ascii.line != 0) c.fail(ascii.line, ascii.reason);
    try {
        return toml::parse(ascii.text, c.path());
    } catch (const toml::parse_error& e) {
        c.fail(e.source(), std::string(e.description()));
    }
}

}  // namespace olmix::collect
