// SPDX-License-Identifier: MIT
// olmix-bridge's TOML file, read by the collector's checks of its own.
#include <map>
#include <set>

#include "olmix-cli/collect/toml_checker.h"
#include "settings.h"
#include "timeout_value.h"

namespace olmixbridge {

namespace {

using olmix::collect::Checker;

// Reads one [[controller]] table. Optional keys that are absent leave the defaults of
// ControllerSettings. The code after each check relies on c.fail() not returning: `*name`, for
// one, would otherwise follow a null pointer.
ControllerSettings read_controller(const Checker& c, const toml::table& t) {
    // A key read below must be listed here as well.
    c.only_keys(t, {"name", "port", "handle", "open", "allow", "writes", "timeout_ms"}, "[[controller]]");
    ControllerSettings s;
    const toml::node* name = t.get("name");
    if (!name) c.fail(t.source(), "[[controller]] has no name");
    s.name = c.text(*name, "name");
    // The name goes into audit lines as controller=NAME between other key=value fields, so a space
    // or '=' in it would blur where the field ends.
    if (s.name.empty() || s.name.size() > 64 || s.name.find_first_of(" \t\r\n=") != std::string::npos) {
        c.fail(name->source(), "controller name '" + s.name + "' must have 1 to 64 characters, no space or '='");
    }
    if (const auto* n = t.get("port")) s.port = static_cast<uint16_t>(c.number(*n, "port", 0, 65535));
    const toml::node* handle = t.get("handle");
    const toml::node* open = t.get("open");
    // Equal means both given or neither given, and either is an error: a handle is used as it
    // stands, while open is an address for the library to open.
    if ((handle != nullptr) == (open != nullptr)) {
        c.fail(t.source(), "controller '" + s.name + "' needs one of handle and open");
    }
    if (handle) s.handle = c.number(*handle, "handle", 0, 4294967295LL);
    if (open) s.open = c.text(*open, "open");
    // Without this key, or with an empty array, the list stays empty, which the bridge's admit()
    // takes as loopback alone.
    if (const auto* n = t.get("allow")) {
        for (const toml::node& e : c.array(*n, "allow")) {
            const std::string text = c.text(e, "allow");
            const auto network = parse_network(text);
            if (!network)
                c.fail(e.source(), "controller '" + s.name + "': '" + text + "' is not a network (ADDRESS/BITS)");
            s.allow.push_back(*network);
        }
    }
    if (const auto* n = t.get("writes")) {
        const auto* b = n->as_boolean();
        if (!b) c.fail(n->source(), "writes must be true or false");
        s.writes = b->get();
    }
    if (const auto* n = t.get("timeout_ms")) {
        s.timeoutMs = c.number(*n, "timeout_ms", olmixlink::kShortestTimeoutMs, olmixlink::kLongestTimeoutMs);
    }
    return s;
}

}  // namespace

// Each problem found by the checker arrives as a ConfigError and leaves as a UsageError, the type
// that main catches to print the usage and exit with 2.
Settings parse_config(const std::string& text, const std::string& path) {
    try {
        const Checker c(path);
        const toml::table root = olmix::collect::parse_toml(c, text);
        c.only_keys(root, {"library", "bind", "insecure_plaintext", "controller"}, "the file");
        Settings s;
        if (const auto* n = root.get("library")) s.library = c.text(*n, "library");
        if (const auto* n = root.get("bind")) s.bind = c.text(*n, "bind");
        if (const auto* n = root.get("insecure_plaintext")) {
            const auto* b = n->as_boolean();
            if (!b) c.fail(n->source(), "insecure_plaintext must be true or false");
            s.insecurePlaintext = b->get();
        }
        const auto* controllers = root.get("controller");
        if (!controllers) c.fail(1, "no controller: add a [[controller]] table with a name and a handle or open");
        const auto* list = controllers->as_array();
        // This check also covers the loop below, which follows as_table() without testing for
        // null.
        if (!list || !list->is_array_of_tables())
            c.fail(controllers->source(), "controller must be tables: [[controller]]");
        // Each name and port with the line that first used it, for the message about a duplicate.
        std::map<std::string, uint32_t> names;
        std::map<uint16_t, uint32_t> ports;
        for (const toml::node& n : *list) {
            const toml::table& t = *n.as_table();
            ControllerSettings controller = read_controller(c, t);
            // The name is there: read_controller() has failed already if it was not.
            const uint32_t line = t.get("name")->source().begin.line;
            if (const auto it = names.find(controller.name); it != names.end()) {
                c.fail(line, "duplicate controller name '" + controller.name + "' (first on line " +
                                 std::to_string(it->second) + ")");
            }
            // Port 0 asks the system for a free port, so several controllers may give it; two that
            // both give 5000 are refused.
            if (const auto it = ports.find(controller.port); controller.port != 0 && it != ports.end()) {
                c.fail(line, "controller '" + controller.name + "': port " + std::to_string(controller.port) +
                                 " is taken (line " + std::to_string(it->second) + ")");
            }
            names.emplace(controller.name, line);
            ports.emplace(controller.port, line);
            // Moved from last, since both maps above still read the controller.
            s.controllers.push_back(std::move(controller));
        }
        return s;
    } catch (const olmix::collect::ConfigError& e) {
        throw UsageError(e.what());
    }
}

Settings load_config(const std::string& path) {
    std::string problem;
    const std::string text = olmix::collect::read_regular_file(path, problem);
    if (!problem.empty()) throw UsageError(path + ":0: " + problem);
    return parse_config(text, path);
}

}  // namespace olmixbridge
