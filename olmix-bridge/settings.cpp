// SPDX-License-Identifier: MIT
#include "settings.h"

#include <charconv>

#include "timeout_value.h"

namespace olmixbridge {

// Turns the bridge's arguments into a Settings and a Command, and holds the help text and the rule
// on unencrypted addresses. parse_command_line walks the arguments once, building one controller
// from the single-controller options or taking a list from load_config, and judges the combination
// after the last argument. Refusals travel as UsageError. bind_problem stands apart:
// parse_command_line does not call it, so the caller has to ask it before listening. Without
// OLMIX_BRIDGE_CONFIG_FILES the last two functions take the TOML reader's place and refuse every
// file.
const char kUsage[] =
    "usage: olmix-bridge --library PATH (--open ADDRESS | --handle N) [OPTION]...\n"
    "       olmix-bridge --config FILE\n"
    "Serves a controller's link library on TCP, in the frames of olmix-sim.\n"
    "  --library PATH           the link library to load (on Windows a DLL whose\n"
    "                           ordinals 6 and 14 are its send and receive)\n"
    "  --open ADDRESS           open the link with the library's OlmixLinkOpen\n"
    "  --handle N               pass N to the library as the link handle\n"
    "  --bind ADDR              address to listen on (default 127.0.0.1)\n"
    "  --port P                 port to listen on (default 47900; 0 picks a free one)\n"
    "  --allow CIDR             a client network that may connect (again for more;\n"
    "                           default loopback alone)\n"
    "  --allow-writes           let writes, text commands, renames and block writes\n"
    "                           through (default: refused)\n"
    "  --timeout MS             the controller's time-out, 1 to 3600000 (default 3000)\n"
    "  --tls-cert FILE          serve inside TLS with this PEM certificate (chain)\n"
    "  --tls-key FILE           and its PEM private key (default: in --tls-cert)\n"
    "  --tls-client-ca FILE     require a client certificate from these PEM CAs\n"
    "  --insecure-plaintext     allow a --bind address that is not loopback without\n"
    "                           TLS\n"
    "  --max-connections N      connections at once, of all controllers (default 1024)\n"
    "  --frame-timeout-ms N     time for a frame to arrive whole once begun, and for a\n"
    "                           client to take a reply (default 5000)\n"
    "  --idle-timeout-ms N      close a connection silent for N ms (default 600000)\n"
    "  --config FILE            the controllers of a TOML file (man olmix-bridge)\n"
    "  --help                   print this text\n"
    "  --version                print the version\n";

namespace {

template <class T>
bool parse_unsigned(std::string_view s, T& out) {
    // For an unsigned type from_chars takes no sign, blank or 0x prefix and stops at the first
    // character that is no digit, which the test of end then refuses. The range is that of T: for
    // a uint16_t port 65535 passes, while 65536 gives result_out_of_range and leaves out as it
    // was.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Compares the name localhost as text, without resolving it. What parse_network cannot read counts
// as not loopback, so bind_problem then asks for TLS or --insecure-plaintext.
bool is_loopback(const std::string& address) {
    if (address == "localhost") return true;
    const auto n = parse_network(address);
    return n && allowed(loopback_networks(), ClientAddress{n->v6, n->address});
}

std::string bind_problem(const Settings& settings, std::string& warning) {
    if (!settings.tlsCert.empty() || is_loopback(settings.bind)) return "";
    if (!settings.insecurePlaintext) {
        return "--bind " + settings.bind +
               " is not loopback: links to it would travel unencrypted; give --tls-cert and --tls-key, or "
               "--insecure-plaintext to serve so";
    }
    // The only path that writes the warning; on the others it keeps what the caller put in it. The
    // empty result still means that serving may go on.
    warning = "olmix-bridge: warning: serving on " + settings.bind +
              " without encryption (--insecure-plaintext): anyone on the network path can read the links";
    return "";
}

// Fills s as it reads, so after a UsageError s may be half filled and should not be used. The
// single controller is gathered in c and enters s only at the end, when no --config was given.
Command parse_command_line(const std::vector<std::string>& args, Settings& s) {
    ControllerSettings c;
    bool handleOrOpen = false, config = false, single = false;
    // The command line's --library and --bind win over the file's.
    std::optional<std::string> library, bind;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        // Returns at once, before later arguments are read and without the checks below, so --help
        // works without --library. A bad argument standing before it is still refused first.
        if (a == "--help") return Command::Help;
        if (a == "--version") return Command::Version;
        // Moves k on to the value, so after a call args[k] is the value while a still refers to
        // the option's name. The messages below rely on both.
        const auto value = [&]() -> const std::string& {
            if (k + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++k];
        };
        if (a == "--allow-writes") {
            c.writes = single = true;
        } else if (a == "--insecure-plaintext") {
            s.insecurePlaintext = true;
        } else if (a == "--library") {
            library = value();
        } else if (a == "--bind") {
            bind = value();
        } else if (a == "--tls-cert") {
            s.tlsCert = value();
        } else if (a == "--tls-key") {
            s.tlsKey = value();
        } else if (a == "--tls-client-ca") {
            s.tlsClientCa = value();
        } else if (a == "--config") {
            if (config) throw UsageError("give --config once");
            const Settings file = load_config(value());
            s.library = file.library;
            s.bind = file.bind;
            // The flag holds if either side sets it, wherever --config stands. Library and bind
            // are overwritten here and get the command line's values back after the loop.
            s.insecurePlaintext = s.insecurePlaintext || file.insecurePlaintext;
            s.controllers = file.controllers;
            config = true;
        } else if (a == "--open" || a == "--handle") {
            // One flag covers both options, so --open twice is refused just as --open with
            // --handle is.
            if (handleOrOpen) throw UsageError("give one of --open and --handle, once");
            handleOrOpen = single = true;
            if (a == "--open") {
                c.open = value();
            } else {
                uint32_t h = 0;
                if (!parse_unsigned(value(), h)) throw UsageError("--handle must be a whole number of 0 to 4294967295");
                c.handle = h;
            }
        } else if (a == "--port") {
            single = true;
            if (!parse_unsigned(value(), c.port)) throw UsageError("--port must be 0 to 65535");
        } else if (a == "--allow") {
            single = true;
            const auto n = parse_network(value());
            if (!n) throw UsageError("--allow " + args[k] + ": not a network (ADDRESS/BITS, IPv4 or IPv6)");
            c.allow.push_back(*n);
        } else if (a == "--max-connections" || a == "--frame-timeout-ms" || a == "--idle-timeout-ms") {
            // One range serves all three limits. The 0 that n starts with is below the lowest
            // value, and the conditional expression below picks the field by reference, so a
            // single assignment stores it.
            unsigned long n = 0;
            if (!parse_unsigned(value(), n) || n < 1 || n > olmixlink::kLongestTimeoutMs) {
                throw UsageError(a + " must be a whole number of 1 to 3600000");
            }
            (a == "--max-connections"    ? s.maxConnections
             : a == "--frame-timeout-ms" ? s.frameTimeoutMs
                                         : s.idleTimeoutMs) = n;
        } else if (a == "--timeout") {
            single = true;
            const auto ms = olmixlink::parse_timeout_ms(value());
            if (!ms) throw UsageError(olmixlink::timeout_refusal("--timeout", args[k]));
            c.timeoutMs = *ms;
        } else {
            throw UsageError("unknown option '" + a + "'");
        }
    }
    // Tested after the loop so that the order of the options does not matter. The library, bind,
    // TLS and limit options leave single alone and may go with --config.
    if (config && single)
        throw UsageError(
            "--config names the controllers: give none of --open, --handle, --port, --allow, --allow-writes or "
            "--timeout with it");
    if (!config) {
        if (!handleOrOpen) throw UsageError("give --open ADDRESS or --handle N (or --config FILE)");
        s.controllers = {c};
    }
    if (library) s.library = *library;
    if (bind) s.bind = *bind;
    // Has to follow the merge above, since the path may come from the file or from the command
    // line.
    if (s.library.empty()) throw UsageError("give --library PATH");
    if (s.tlsCert.empty() && (!s.tlsKey.empty() || !s.tlsClientCa.empty()))
        throw UsageError("--tls-key and --tls-client-ca go with --tls-cert");
    // A certificate file may hold its key too, so the key's path falls back to the certificate's.
    // Without TLS both stay empty.
    if (s.tlsKey.empty()) s.tlsKey = s.tlsCert;
    return Command::Serve;
}

#if !defined(OLMIX_BRIDGE_CONFIG_FILES)
Settings parse_config(const std::string&, const std::string& path) {
    throw UsageError(path + ":0: this build of olmix-bridge reads no TOML files (it was made without toml++)");
}

// The file is not opened: parse_config above ignores the text and throws, so --config always ends
// in its message.
Settings load_config(const std::string& path) { return parse_config("", path); }
#endif

}  // namespace olmixbridge
