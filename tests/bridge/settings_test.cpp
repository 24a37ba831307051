// SPDX-License-Identifier: MIT
// olmix-bridge's command line and TOML file: what they serve, and what they
// refuse with a reason (exit status 2).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "settings.h"

namespace {

using namespace olmixbridge;

// One full command line, then a minimal one for the defaults. --allow adds to a list each time it
// is given, while --open and --handle exclude each other, so `handle` is unset in the first and 7
// in the second.
TEST(BridgeCommandLine, ReadsOneController) {
    Settings s;
    ASSERT_EQ(parse_command_line({"--library", "lib.so", "--open", "sim:3", "--port", "0", "--allow", "10.0.0.0/8",
                                  "--allow", "::1", "--allow-writes", "--timeout", "500"},
                                 s),
              Command::Serve);
    EXPECT_EQ(s.library, "lib.so");
    EXPECT_EQ(s.bind, "127.0.0.1");
    ASSERT_EQ(s.controllers.size(), 1u);
    const ControllerSettings& c = s.controllers[0];
    EXPECT_EQ(c.open, "sim:3");
    EXPECT_FALSE(c.handle);
    // 0 is a port in its own right and must not turn into kDefaultPort.
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.allow.size(), 2u);
    EXPECT_TRUE(c.writes);
    EXPECT_EQ(c.timeoutMs, 500u);

    Settings d;
    ASSERT_EQ(parse_command_line({"--handle", "7", "--library", "x.dll"}, d), Command::Serve);
    EXPECT_EQ(d.controllers[0].handle, 7u);
    EXPECT_EQ(d.controllers[0].port, kDefaultPort);
    EXPECT_FALSE(d.controllers[0].writes);
    EXPECT_EQ(d.controllers[0].timeoutMs, 3000u);
    EXPECT_TRUE(d.controllers[0].allow.empty());  // loopback alone
    // --help is answered although --library is missing, so it comes before the check for a
    // complete command line.
    EXPECT_EQ(parse_command_line({"--open", "sim", "--help"}, d), Command::Help);
    EXPECT_EQ(parse_command_line({"--version"}, d), Command::Version);
}

TEST(BridgeCommandLine, RefusesWhatItCannotServe) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--open", "sim"}, "give --library PATH"},
        {{"--library", "l"}, "give --open ADDRESS or --handle N"},
        {{"--library", "l", "--open", "sim", "--handle", "1"}, "give one of --open and --handle"},
        {{"--library", "l", "--handle", "-1"}, "--handle must be"},
        {{"--library", "l", "--handle", "4294967296"}, "--handle must be"},
        {{"--library", "l", "--open", "sim", "--port", "65536"}, "--port must be"},
        {{"--library", "l", "--open", "sim", "--allow", "10.0.0.1/8"}, "not a network"},
        {{"--library", "l", "--open", "sim", "--timeout", "0"}, "--timeout"},
        {{"--library", "l", "--open", "sim", "--timeout", "0x10"}, "--timeout"},
        {{"--library", "l", "--open"}, "--open needs a value"},
        {{"--library", "l", "--open", "sim", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--library", "l", "--open", "sim", "--frame-timeout-ms", "0"}, "--frame-timeout-ms must be"},
        {{"--library", "l", "--open", "sim", "--max-connections", "x"}, "--max-connections must be"},
    };
    for (const Case& c : cases) {
        Settings s;
        try {
            parse_command_line(c.args, s);
            // Reached only if the parser took the line. An exception of another type is not caught
            // here, and the test framework reports it as a failure.
            ADD_FAILURE() << "taken: " << c.reason;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(BridgeBind, LoopbackServesOtherAddressesOnlyWithTlsOrInsecurePlaintext) {
    struct Case {
        const char* bind;
        bool insecure;
        bool refused, warned;
        // The default lets the rows without TLS leave this column out.
        const char* tlsCert = "";
    };
    const Case cases[] = {
        {"127.0.0.1", false, false, false},
        {"127.1.2.3", false, false, false},
        {"::1", false, false, false},
        {"localhost", false, false, false},
        {"0.0.0.0", false, true, false},
        {"::", false, true, false},
        {"192.0.2.1", false, true, false},
        {"plc.example", false, true, false},
        {"192.0.2.1", true, false, true},
        {"127.0.0.1", true, false, false},
        {"0.0.0.0", false, false, false, "server.pem"},
        {"192.0.2.1", false, false, false, "server.pem"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.bind = c.bind;
        s.tlsCert = c.tlsCert;
        s.insecurePlaintext = c.insecure;
        std::string warning;
        // bind_problem returns the reason for a refusal, empty if there is none, and gives the
        // warning through its second argument. The two are checked apart, since a warned address
        // is still served.
        EXPECT_EQ(!bind_problem(s, warning).empty(), c.refused) << c.bind;
        EXPECT_EQ(!warning.empty(), c.warned) << c.bind;
    }
}

// `library` has to stand above the first [[controller]], because in TOML a key belongs to the
// table header before it. The second controller leaves out writes and timeout_ms, to show their
// defaults.
constexpr char kGoodFile[] = R"(library = "/opt/link.so"
[[controller]]
name = "mill1"
port = 47910
open = "sim:1"
allow = ["127.0.0.0/8", "fd00::/8"]
writes = true
timeout_ms = 500

[[controller]]
name = "lathe2"
port = 47911
handle = 2
)";

TEST(BridgeConfig, ReadsSeveralControllers) {
#if !defined(OLMIX_BRIDGE_CONFIG_FILES)
    // The skip returns from the test at run time; the code after it is compiled either way.
    GTEST_SKIP() << "built without toml++";
#endif
    // The first argument is the TOML text itself; the second is only the name that messages use
    // for it.
    const Settings s = parse_config(kGoodFile, "bridge.toml");
    EXPECT_EQ(s.library, "/opt/link.so");
    ASSERT_EQ(s.controllers.size(), 2u);
    EXPECT_EQ(s.controllers[0].name, "mill1");
    EXPECT_EQ(s.controllers[0].port, 47910);
    EXPECT_EQ(s.controllers[0].open, "sim:1");
    EXPECT_EQ(s.controllers[0].allow.size(), 2u);
    EXPECT_TRUE(s.controllers[0].writes);
    EXPECT_EQ(s.controllers[0].timeoutMs, 500u);
    EXPECT_EQ(s.controllers[1].handle, 2u);
    EXPECT_FALSE(s.controllers[1].writes);
    // The 500 of the first controller does not carry over: each one starts from the defaults.
    EXPECT_EQ(s.controllers[1].timeoutMs, 3000u);
}

// The command line's --library and --bind win over the file's, wherever
// they stand.
TEST(BridgeConfig, TheCommandLinesLibraryAndBindWinOverTheFiles) {
#if !defined(OLMIX_BRIDGE_CONFIG_FILES)
    GTEST_SKIP() << "built without toml++";
#endif
    // A real file, since --config takes a path, unlike parse_config.
    const std::string path = ::testing::TempDir() + "bridge_settings.toml";
    {
        // The inner block closes the stream, so the text is on disk before it is parsed.
        std::ofstream file(path);
        file << "library = \"from-file.so\"\nbind = \"::1\"\n[[controller]]\nname = \"a\"\nhandle = 1\n";
    }
    Settings before, after, none;
    parse_command_line({"--library", "cli.so", "--bind", "127.0.0.2", "--config", path}, before);
    parse_command_line({"--config", path, "--library", "cli.so", "--bind", "127.0.0.2"}, after);
    parse_command_line({"--config", path}, none);
    // Removed before the checks, so a failed one does not leave the file behind.
    std::remove(path.c_str());
    for (const Settings* s : {&before, &after}) {
        EXPECT_EQ(s->library, "cli.so");
        EXPECT_EQ(s->bind, "127.0.0.2");
        // The file is still read: only its library and bind give way, and its controller stays.
        EXPECT_EQ(s->controllers.size(), 1u);
    }
    // Without the two options the file's values hold, so the results above come from the command
    // line and not from a file that was ignored.
    EXPECT_EQ(none.library, "from-file.so");
    EXPECT_EQ(none.bind, "::1");
}

TEST(BridgeConfig, RefusesWithTheFileLineAndReason) {
#if !defined(OLMIX_BRIDGE_CONFIG_FILES)
    GTEST_SKIP() << "built without toml++";
#endif
    struct Case {
        const char* text;
        const char* refusal;
    };
    const Case cases[] = {
        {"library = 1\n[[controller]]\nname = \"a\"\nhandle = 1\n", "f.toml:1: library must be a string"},
        {"[[controller]]\nname = \"a\"\n", "f.toml:1: controller 'a' needs one of handle and open"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\nopen = \"sim\"\n", "f.toml:1: controller 'a' needs one of"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\nport = 70000\n", "f.toml:4: port must be from 0 to 65535"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\nallow = [\"10.0.0.1/8\"]\n",
         "f.toml:4: controller 'a': '10.0.0.1/8'"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\nwrites = \"yes\"\n", "f.toml:4: writes must be true or false"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\ntimeout_ms = 0\n", "f.toml:4: timeout_ms must be from 1 to"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\ncolour = 2\n", "f.toml:4: unknown key 'colour' in [[controller]]"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\nport = 5\n[[controller]]\nname = \"a\"\nhandle = 2\n",
         "f.toml:6: duplicate controller name 'a' (first on line 2)"},
        {"[[controller]]\nname = \"a\"\nhandle = 1\nport = 5\n[[controller]]\nname = \"b\"\nhandle = 2\nport = 5\n",
         "f.toml:6: controller 'b': port 5 is taken (line 2)"},
        {"library = \"x\"\n", "f.toml:1: no controller"},
        {"[[controller]\n", "f.toml:1: "},
    };
    for (const Case& c : cases) {
        try {
            parse_config(c.text, "f.toml");
            ADD_FAILURE() << "taken: " << c.refusal;
        } catch (const UsageError& e) {
            // rfind from position 0 matches only at the start, so the file name and line have to
            // open the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
        }
    }
}

}  // namespace
