// SPDX-License-Identifier: MIT
// tls: links against olmix-sim and olmix-bridge serving inside TLS: a full
// call once the server is trusted, and each way of not trusting it, or of
// being refused by it, with its own status in bounded time and the server's
// reason in its log. Certificates are made at test time
// (make_test_certificates.sh).
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves for the open and for the call after it. The case test allows 500 ms on top of it for both
// together.
constexpr uint32_t kTimeoutMs = 1500;

// Empty until `SetUpTestSuite` has run, so `file` gives usable paths only inside tests of the
// `TlsLink` fixture.
std::string certificates;  // the directory, made once for the suite

std::string file(const std::string& name) { return certificates + "/" + name; }

// A file that cannot be read gives an empty string and no error; the case test notices that
// through its check of the pin's length.
std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The options of an olmix-sim that serves with certificate NAME.pem.
std::vector<std::string> tls_server(const std::string& name, const std::string& clientCa = "") {
    std::vector<std::string> o = {"--tls-cert", file(name + ".pem"), "--tls-key", file(name + ".key")};
    // With a client CA the server asks for a client certificate, and a client without one, or with
    // one from another CA, fails in the handshake.
    if (!clientCa.empty()) o.insert(o.end(), {"--tls-client-ca", file(clientCa + ".pem")});
    return o;
}

// An empty member means "not set": `open_and_call` passes it on as a null pointer, not as an empty
// text.
struct ClientSettings {
    std::string ca, pin, cert, key;
};

// Opens `address` with `settings` (null: OlmixLinkOpenWithTimeout), makes one
// call, and gives the first failure of the two, or 0.
uint16_t open_and_call(const std::string& address, const ClientSettings* settings) {
    LinkHandle link = 0;
    uint16_t status;
    if (settings) {
        const auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        // The structure only points into the strings of `settings`, which outlive the open call.
        // Its first member tells the library which layout the caller was built with; a wrong size
        // is refused, as a case further down shows.
        const OlmixLinkTls tls{sizeof(OlmixLinkTls), text(settings->ca), text(settings->pin), text(settings->cert),
                               text(settings->key)};
        status = OlmixLinkOpenTls(address.c_str(), &tls, kTimeoutMs, &link);
    } else {
        status = OlmixLinkOpenWithTimeout(address.c_str(), kTimeoutMs, &link);
    }
    // The open failed, so there is no link to close.
    if (status != 0) return status;
    // A start value that tells an answer of 0 from no answer: if the call reports success and 0xEE
    // is still there, the result becomes 0xFFFF, which no case expects.
    uint8_t mirror = 0xEE;
    status = OLMIX_Mirror(link, 0, &mirror, 0);
    if (status == 0 && mirror == 0xEE) status = 0xFFFF;  // a success that wrote nothing
    OlmixLinkClose(link);
    return status;
}

std::string name_of(uint16_t status) {
    // A status without a name gives null, which must not get into a string; the number is shown
    // instead.
    const char* n = OlmixLinkStatusName(status);
    return n ? n : std::to_string(status);
}

class TlsLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An array and not a pointer to a literal, because `mkdtemp` writes the chosen name over
        // the X characters.
        char dir[] = "/tmp/olmix-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        certificates = dir;
        // The script's path is a string literal from the build, joined to "sh " by the compiler.
        // The script gets the directory as its only argument, and a result other than 0 ends the
        // setup.
        const std::string command = "sh " OLMIX_TEST_CERTIFICATE_SCRIPT " " + certificates;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + certificates).c_str()); }
};

// The servers of the frames: each its program and the arguments before the
// TLS options.
struct Served {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
};

// Port 0 lets the system choose a free port, so servers do not collide; the tests ask `SimServer`
// for the port it got.
std::vector<Served> servers() {
    std::vector<Served> s = {{"olmix-sim", OLMIX_SIM_PROGRAM, {"--port", "0"}}};
#if defined(OLMIX_BRIDGE_PROGRAM)
    // Present only in a build that names the bridge program. It loads the link library under test
    // and opens "sim" behind it, so the same calls get the same answers from both servers.
    s.push_back(
        {"olmix-bridge", OLMIX_BRIDGE_PROGRAM, {"--library", OLMIX_LINK_LIBRARY, "--open", "sim", "--port", "0"}});
#endif
    return s;
}

// Waits up to two seconds for `text` in the server's stderr.
bool logged(const SimServer& server, const std::string& text) {
    // The client can have its status before the server has written its line, so this looks again
    // every 10 ms and returns as soon as the text is there. Only a missing text costs the full two
    // seconds.
    for (const auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        if (server.read_stderr().find(text) != std::string::npos) return true;
    }
    return false;
}

// One row of the table: how the server is started, how the client connects, and the status that
// must come out. An empty `server` starts it in plaintext.
struct Case {
    const char* what;
    std::vector<std::string> server;       // the server's TLS options
    std::string host;                      // of the tls: address
    std::optional<ClientSettings> client;  // nullopt: plain tcp:
    uint16_t expected;
};

// Each case against a server of its own; every failure comes within the
// link's time-out, never later, and a handshake that the server saw fail is
// in its log with OpenSSL's reason.
TEST_F(TlsLink, EachServerAndClientGetsItsStatusInTime) {
    const std::string pin = read_line(file("server.sha256"));
    // A SHA-256 value has 32 bytes: 64 hex digits and 31 colons between them make 95 characters.
    // The check also stops the test if the file was empty or not there.
    ASSERT_EQ(pin.size(), 95u) << pin;
    std::string wrongPin = pin;
    // Changes a single digit to another valid one, so the pin stays well formed and fails in the
    // comparison with the certificate, not in the check of the settings.
    wrongPin[0] = wrongPin[0] == 'A' ? 'B' : 'A';
    const ClientSettings byCa{file("ca.pem"), "", "", ""};
    const ClientSettings withClient{file("ca.pem"), "", file("client.pem"), file("client.key")};
    // This client has a certificate with its own matching key, so its settings pass at open and
    // the refusal has to come from the server.
    const ClientSettings withStranger{file("ca.pem"), "", file("other-client.pem"), file("other-client.key")};
    const Case cases[] = {
        {"trusted by its CA, by name", tls_server("server"), "localhost", byCa, 0},
        {"trusted by its CA, by IP address", tls_server("server"), "127.0.0.1", byCa, 0},
        {"trusted by its pin", tls_server("server"), "127.0.0.1", ClientSettings{"", pin, "", ""}, 0},
        {"pin without colons, lower case", tls_server("server"), "localhost",
         ClientSettings{"",
                        [&] {
                            std::string s;
                            // Leaves the 64 digits without their 31 colons; the link must take
                            // both spellings as the same pin.
                            for (char c : pin)
                                if (c != ':') s += static_cast<char>(std::tolower(c));
                            return s;
                        }(),
                        "", ""},
         0},
        {"the system's trust store, which lacks the test CA", tls_server("server"), "localhost", ClientSettings{},
         OLMIX_LINK_TLS_CERTIFICATE},
        {"another CA", tls_server("server"), "localhost", ClientSettings{file("other-ca.pem"), "", "", ""},
         OLMIX_LINK_TLS_CERTIFICATE},
        {"a certificate from another CA", tls_server("stranger"), "localhost", byCa, OLMIX_LINK_TLS_CERTIFICATE},
        {"another pin", tls_server("server"), "localhost", ClientSettings{"", wrongPin, "", ""},
         OLMIX_LINK_TLS_CERTIFICATE},
        {"an expired certificate", tls_server("expired"), "localhost", byCa, OLMIX_LINK_TLS_CERTIFICATE},
        {"a certificate for another host name", tls_server("elsewhere"), "localhost", byCa, OLMIX_LINK_TLS_CERTIFICATE},
        {"a certificate for another IP address", tls_server("elsewhere"), "127.0.0.1", byCa,
         OLMIX_LINK_TLS_CERTIFICATE},
        {"a client certificate required and given", tls_server("server", "ca"), "localhost", withClient, 0},
        {"a client certificate required and none given", tls_server("server", "ca"), "localhost", byCa,
         OLMIX_LINK_TLS_HANDSHAKE},
        {"a client certificate from another CA", tls_server("server", "ca"), "localhost", withStranger,
         OLMIX_LINK_TLS_HANDSHAKE},
        {"a TLS client to a plaintext server", {}, "127.0.0.1", byCa, OLMIX_LINK_TLS_NOT_TLS},
        {"a plaintext client to a TLS server", tls_server("server"), "127.0.0.1", std::nullopt, OLMIX_LINK_CLOSED},
    };
    // Every case runs against each server program, with a process of its own each time, so the log
    // that is searched belongs to this case alone.
    for (const Served& served : servers()) {
        for (const Case& c : cases) {
            std::vector<std::string> arguments = served.arguments;
            arguments.insert(arguments.end(), c.server.begin(), c.server.end());
            SimServer server(served.program, arguments);
            ASSERT_TRUE(server.running()) << served.name << ", " << c.what;
            const std::string port = std::to_string(server.port());
            const auto start = Clock::now();
            // Without client settings the address gets the tcp: scheme and the null pointer
            // selects the plain open.
            const uint16_t status = c.client ? open_and_call("tls:" + c.host + ":" + port, &*c.client)
                                             : open_and_call("tcp:" + c.host + ":" + port, nullptr);
            const auto took = Clock::now() - start;
            EXPECT_EQ(status, c.expected) << served.name << ", " << c.what << ": " << name_of(status);
            // Covers connection, handshake and call together: 1500 + 500 ms, so 2 seconds at most.
            EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs) + 500ms) << served.name << ", " << c.what;
            // A plaintext server has no handshake to report, hence the check for empty options.
            // The cases in which the client turns the certificate down count too: the server sees
            // that handshake fail as well and must log it.
            const bool refusedByServer = !c.server.empty() && c.expected != 0;
            if (refusedByServer) {
                EXPECT_TRUE(logged(server, "refused: TLS handshake failed: ")) << served.name << ", " << c.what << ":\n"
                                                                               << server.read_stderr();
            } else {
                // Read once without waiting, since no such line is expected here.
                EXPECT_EQ(server.read_stderr().find("TLS handshake failed"), std::string::npos) << c.what;
            }
        }
    }
}

// Settings that cannot work are refused at open, before any connection.
TEST_F(TlsLink, UnusableSettingsAreRefusedByName) {
    SimServer server(tls_server("server"));
    const std::string address = "tls:127.0.0.1:" + std::to_string(server.port());
    const std::string pin = read_line(file("server.sha256"));
    // Each of these breaks one rule: `longPin` has 33 bytes instead of 32, `noHex` has the right
    // 64 characters but none of them a hex digit, and `missing` names a file that the script does
    // not make.
    const std::string longPin = pin + ":00", noHex(64, 'g'), missing = file("none.pem");
    // Kept in named strings because the table below stores only their `c_str()` pointers, which
    // must stay valid until the loop is done.
    const std::string clientCert = file("client.pem"), clientKey = file("client.key"), serverKey = file("server.key");
    const struct {
        const char* what;
        std::string address;
        OlmixLinkTls tls;
    } cases[] = {
        {"a pin too short", address, {sizeof(OlmixLinkTls), nullptr, "AB:CD", nullptr, nullptr}},
        {"a pin too long", address, {sizeof(OlmixLinkTls), nullptr, longPin.c_str(), nullptr, nullptr}},
        {"a pin with no hex digit", address, {sizeof(OlmixLinkTls), nullptr, noHex.c_str(), nullptr, nullptr}},
        {"a CA file that is not there", address, {sizeof(OlmixLinkTls), missing.c_str(), nullptr, nullptr, nullptr}},
        {"a client key without its certificate",
         address,
         {sizeof(OlmixLinkTls), nullptr, pin.c_str(), nullptr, clientKey.c_str()}},
        {"a client key of another certificate",
         address,
         {sizeof(OlmixLinkTls), nullptr, pin.c_str(), clientCert.c_str(), serverKey.c_str()}},
        {"a size of an older, smaller layout", address, {4, nullptr, nullptr, nullptr, nullptr}},
        {"settings for a tcp: address",
         "tcp:127.0.0.1:" + std::to_string(server.port()),
         {sizeof(OlmixLinkTls), nullptr, pin.c_str(), nullptr, nullptr}},
    };
    for (const auto& c : cases) {
        LinkHandle link = 0;
        // All rows give the same status, whichever setting is at fault, and never one that speaks
        // of the certificate or the handshake.
        EXPECT_EQ(OlmixLinkOpenTls(c.address.c_str(), &c.tls, kTimeoutMs, &link), OLMIX_LINK_TLS_SETTINGS) << c.what;
    }
    LinkHandle link = 0;
    const OlmixLinkTls good{sizeof(OlmixLinkTls), nullptr, pin.c_str(), nullptr, nullptr};
    // The settings are good here, so the time-out of 0 is the one thing left to refuse.
    EXPECT_EQ(OlmixLinkOpenTls(address.c_str(), &good, 0, &link), OLMIX_LINK_BAD_TIMEOUT);
    // The same address and pin with a valid time-out do connect, which shows that the refusals
    // above were due to the settings and not to a server out of reach.
    ASSERT_EQ(OlmixLinkOpenTls(address.c_str(), &good, kTimeoutMs, &link), 0);
    OlmixLinkClose(link);
}

// A server that takes the connection and never answers the hello: the
// handshake ends at the link's time-out. A client that stops in the middle
// of its handshake holds olmix-sim only for its frame time-out.
TEST_F(TlsLink, AStalledHandshakeEndsAtTheTimeOutOnBothSides) {
    namespace net = olmixnet;
    std::string shown;
    // Nothing accepts from this socket. The system completes the TCP connection by itself for a
    // listening socket, so the client gets as far as its hello and then waits for an answer that
    // does not come.
    const net::Socket silent = net::listen_on("127.0.0.1", "0", 4, shown);
    ASSERT_NE(silent, net::kNoSocket);
    const std::string ca = file("ca.pem");
    const OlmixLinkTls byCa{sizeof(OlmixLinkTls), ca.c_str(), nullptr, nullptr, nullptr};
    LinkHandle link = 0;
    auto start = Clock::now();
    EXPECT_EQ(OlmixLinkOpenTls(("tls:" + shown).c_str(), &byCa, 300, &link), OLMIX_LINK_TIMEOUT);
    // Ten milliseconds of slack below the 300 allow for rounding in timers; the upper bound of one
    // second shows that the link's own time-out ended the wait.
    EXPECT_GE(Clock::now() - start, 290ms);
    EXPECT_LT(Clock::now() - start, 1s);
    net::close(silent);

    auto options = tls_server("server");
    options.insert(options.end(), {"--frame-timeout-ms", "300"});
    SimServer server(options);
    const sockaddr_in a = loopback_address(server.port());
    const net::Socket fd = net::open_stream(AF_INET, 0, false);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // The start of a hello and then silence. The server has to wait for the rest, so only its
    // frame time-out of 300 ms can end the connection.
    const uint8_t partOfAHello[] = {0x16, 0x03, 0x01, 0x00, 0x80, 0x01};
    ASSERT_EQ(net::send(fd, partOfAHello, sizeof partOfAHello), static_cast<long>(sizeof partOfAHello));
    start = Clock::now();
    // The limit of 3 seconds turns a server that holds on for ever into a failure instead of a
    // test that hangs.
    EXPECT_TRUE(closed_by_peer(fd, start + 3s));
    EXPECT_LT(Clock::now() - start, 1500ms);
    net::close(fd);
}

// A connection that the server closed is made again with a new handshake.
TEST_F(TlsLink, ALostConnectionIsMadeAgainInsideTls) {
    auto options = tls_server("server");
    // The server answers one request and then drops the connection at the next, which gives the
    // test a loss at a known point.
    options.insert(options.end(), {"--drop-after", "1"});
    SimServer server(options);
    const std::string ca = file("ca.pem");
    const OlmixLinkTls byCa{sizeof(OlmixLinkTls), ca.c_str(), nullptr, nullptr, nullptr};
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpenTls(("tls:localhost:" + std::to_string(server.port())).c_str(), &byCa, kTimeoutMs, &link),
              0);
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    // The loss is reported to the caller and the request is not quietly repeated. The handle stays
    // valid, and the next call on it connects again with the same TLS settings.
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), OLMIX_LINK_CLOSED);  // dropped unanswered
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    OlmixLinkClose(link);
}

// olmix-sim refuses what it cannot serve safely, before it listens.
TEST_F(TlsLink, TheServerRefusesUnsafeOrUnusableOptions) {
    const struct {
        const char* what;
        std::string options;
        // 2 is the program's own exit on options it refuses. 124 comes from the `timeout` command
        // when it had to stop a program that was still running, so here it means that the server
        // was serving.
        int exit;
    } cases[] = {
        {"an address other hosts reach, without TLS", "--bind 0.0.0.0", 2},
        {"a name other hosts reach, without TLS", "--bind ::", 2},
        {"a key without a certificate", "--tls-key " + file("server.key"), 2},
        {"a certificate that is not there", "--tls-cert " + file("none.pem"), 2},
        {"a key of another certificate", "--tls-cert " + file("server.pem") + " --tls-key " + file("client.key"), 2},
        {"another loopback address, without TLS: served until stopped", "--bind 127.0.0.2", 124},
        {"the IPv6 loopback address, without TLS: served until stopped", "--bind ::1", 124},
    };
    for (const auto& c : cases) {
        // A refusal has to come within the one second, or the result is 124. A served address
        // takes that full second.
        const std::string command =
            std::string("timeout 1 ") + OLMIX_SIM_PROGRAM + " --port 0 " + c.options + " </dev/null >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // `system` gives a wait status and not the exit code: an exit with 2 arrives as 512 on
        // Linux, so it has to be unpacked before the comparison.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << c.what << ": " << status;
    }
}

}  // namespace
