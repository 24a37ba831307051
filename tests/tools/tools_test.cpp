// SPDX-License-Identifier: MIT
// The olmix command run as a user runs it: as a process, against the
// simulated controller inside the link library and against olmix-sim over
// TCP, reading its stdout, stderr and exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "olmix_def.h"

// Starts the command line programs as child processes and checks their exit status, output and
// running time. Most tests build an argument list, pass it through olmix() or olmix_tcp() to
// run_program(), and compare the returned Outcome with exact text or with values that parsed()
// extracts. Tests needing a peer use SimServer, which finds its port from the child's first output
// line, or SilentServer, which leaves requests unanswered. Tests on OverTcp share one server
// process, so what one writes there is seen by those that follow. interrupt_when() handles watches
// that run until SIGINT. Children inherit this process's environment through environ, which is how
// TimeoutVariable reaches them.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The defaults are what a caller gets when the program could not be started: exit code -1, which a
// finished child cannot give, and empty output. For a child that ran, exitCode is its own status,
// or 128 plus the signal number if a signal ended it.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs `program args...` with `input` on stdin; kills it after `limit`.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    // In each pair, index 0 is the reading end and index 1 the writing end. The child therefore
    // takes in[0], out[1] and err[1], and the parent keeps the other three.
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The three child ends become descriptors 0, 1 and 2 first, and the originals are closed
    // afterwards, because file actions run in the order they were added. Closing in[1] in the
    // child matters too: a child holding the writing end of its own stdin would never read end of
    // file there.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    // argv points into program and args without copying them, so both must outlive the spawn. The
    // array has to end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends at once. If it kept out[1] or err[1] open, the reads
    // below would not see end of file when the child exits, and the loop would run on to the
    // limit.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    Outcome r;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return r;
    }
    if (!input.empty()) {
        EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    // Closing the writing end is what tells the child that its input is complete. With empty input
    // nothing is written, and the child reads end of file straight away.
    close(in[1]);

    // Both streams are polled together, so a child that fills one pipe is not left blocked while
    // the parent waits on the other. fds and sinks run in parallel: index 0 is stdout, index 1 is
    // stderr. open counts the streams that have not yet ended.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        // The remaining time is worked out anew on each pass from the fixed start, so a child that
        // keeps printing cannot extend its limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A time-out or an interrupted poll returns here with nothing to read; going round again
        // leaves the decision to the limit check above.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // When the writer has closed and nothing is left to read, poll may report POLLHUP
            // without POLLIN. Accepting both lets the read below return 0 and end the stream,
            // where waiting for POLLIN alone would spin until the limit.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the finished stream stays in
                // the array without being reported again. The same -1 keeps the clean-up loop from
                // closing the descriptor twice.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a normal end both entries are -1 and nothing happens here; descriptors are still open
    // after a kill.
    for (const pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    // The child is reaped before the time is taken, so seconds covers the whole life of the
    // process, from just before the spawn to its end. Tests put upper and lower bounds on this
    // value.
    waitpid(pid, &status, 0);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(killed) << program << " still ran after " << limit.count() << " s";
    // A child ended by a signal is mapped as shells do it: SIGKILL, number 9, gives 137. This
    // keeps a crash apart from the 0, 1 and 2 that the tests expect.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Runs the command with empty stdin and the default limit of 30 seconds. Without a --link option
// in args it talks to the simulated controller inside the link library.
Outcome olmix(const std::vector<std::string>& args) { return run_program(OLMIX_COMMAND, args); }

// olmix-sim on an ephemeral port, for the tests of one suite.
class SimServer {
public:
    // Starts the server, waits for the line naming its port, and then hands the pipe to a draining
    // thread. Failures are not reported here: address() and port() stay empty, and the user of the
    // object has to check one of them before running a command against it.
    explicit SimServer(const std::vector<std::string>& options = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        // Port 0 asks for a free port, so parallel runs do not collide, but the number is then
        // known only from what the server prints. The given options follow the fixed ones.
        std::vector<const char*> argv = {OLMIX_SIM, "--port", "0"};
        for (const std::string& o : options) argv.push_back(o.c_str());
        argv.push_back(nullptr);
        // A failed spawn leaves pid_ at -1, which the reading loop and the destructor both test.
        // Without it, kill() could be called with a value that is not this child.
        if (posix_spawn(&pid_, OLMIX_SIM, &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy closed, the server holds the writing end, so its exit ends the
        // draining thread's read loop.
        close(out[1]);
        // The first line says where it listens; further output is drained so
        // that the server never blocks on a full pipe.
        std::string line;
        char c;
        // One byte is read at a time so that reading stops exactly after the first line end and
        // the remainder is left to the draining thread. The wait of up to 10 seconds applies to
        // each byte, not to the whole line.
        pollfd fd{out[0], POLLIN, 0};
        while (pid_ > 0 && poll(&fd, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        std::smatch m;
        // The captured digits are the port. address_ is formed for plain TCP; the TLS test takes
        // port() instead and builds its own tls: address.
        if (std::regex_search(line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
            port_ = m[1].str();
            address_ = "tcp:127.0.0.1:" + port_;
        }
        // The thread gets its own copy of the descriptor and closes it when the pipe ends, so no
        // other code may close out[0] after this point.
        drain_ = std::thread([fd = out[0]] {
            char buffer[4096];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
            close(fd);
        });
    }
    // The order is needed: ending the server closes the writing end of the pipe, which makes the
    // draining read return 0. Joining first would wait on a thread that has no reason to stop.
    ~SimServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) drain_.join();
    }
    const std::string& address() const { return address_; }
    const std::string& port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string address_, port_;
    std::thread drain_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line that closes the text output of a successful call. Tests compare the whole output with
// it when an operation has no fields to print, and use it as the required ending when it has some.
constexpr const char* kSuccess = "status: 0 (0x0000) success\n";

// Holds one server for the whole suite, started before its first test and ended after its last.
// Controller state, such as its name and E parameters, therefore carries over from test to test,
// and a test that changes something others check has to put it back.
class OverTcp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new SimServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A failed ASSERT in SetUp makes gtest skip the test body, so a server that did not start
    // gives one clear failure per test instead of a series of link errors.
    void SetUp() override { ASSERT_FALSE(server_->address().empty()) << "olmix-sim did not say where it listens"; }
    // args is taken by value because the link option is inserted in front of the caller's
    // arguments.
    static Outcome olmix_tcp(std::vector<std::string> args) {
        args.insert(args.begin(), {"--link", server_->address()});
        return olmix(args);
    }
    static SimServer* server_;
};
SimServer* OverTcp::server_ = nullptr;

// Shared by the embedded, TCP and TLS tests, so the view must look alike over each link. The
// leading line end in the section names demands that they start a line, and \"Current block\" is
// left open at the end because more text follows on that line. The view prints a status line just
// for a read that failed, hence the check that none is present.
void expect_status_view(const Outcome& r) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Controller ")) << r.out;
    for (const char* section :
         {"\nPositions (OP)\n", "\nSpindle\n", "\nCurrent block ", "\nG functions\n", "\nM functions\n"}) {
        EXPECT_TRUE(contains(r.out, section)) << section << " missing in\n" << r.out;
    }
    EXPECT_FALSE(contains(r.out, "status:")) << "a read failed:\n" << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(Status, ShowsTheEmbeddedController) {
    const Outcome r = olmix({"status"});
    expect_status_view(r);
    EXPECT_TRUE(contains(r.out, "\"OLMIXSIM\"")) << r.out;
    // The three axes of the part program, by their tags.
    for (const char* axis : {" X ", " Y ", " Z "}) EXPECT_TRUE(contains(r.out, axis)) << axis << " in\n" << r.out;
}

TEST_F(OverTcp, StatusShowsTheServedController) { expect_status_view(olmix_tcp({"status"})); }

TEST(Read, PrintsEveryRecordFieldAndTheStatus) {
    const Outcome r = olmix({"OLMIX_Spindle", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Indices 0 to 3 must be there and 4 must not, which pins the record count at exactly four.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(contains(r.out, "records[" + std::to_string(i) + "].tag: ")) << r.out;
        EXPECT_TRUE(contains(r.out, "records[" + std::to_string(i) + "].value: ")) << r.out;
    }
    EXPECT_FALSE(contains(r.out, "records[4]")) << r.out;
    EXPECT_TRUE(r.out.ends_with(kSuccess)) << r.out;
}

TEST(Read, EveryNameOfTheMirrorWordRunsTheSameOperation) {
    // The controller holds the mirror word 0x0102; it travels most
    // significant byte first, so a byte-order slip shows as 513.
    for (const char* name : {"OLMIX_Mirror2", "_OLMIX_Mirror2@16", "Mirror2", "mirror2", "OLMIX_MIRROR2"}) {
        // The full name, the decorated name, the name without prefix and two other letter cases
        // must give identical output, so the lookup has to ignore case as well as the prefix and
        // decoration.
        const Outcome r = olmix({name, "0"});
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, std::string("mirror: 258\n") + kSuccess) << name;
    }
}

TEST(Read, JsonIsOneObjectWithTheFieldsAndTheStatus) {
#ifdef JQ_PROGRAM
    // With -e, jq exits with a non-zero status when its last result is false or null, and also
    // when the input does not parse. One exit code thus checks both that the output is JSON and
    // that the condition holds.
    const Outcome spindle = olmix({"--json", "OLMIX_Spindle", "0"});
    ASSERT_EQ(spindle.exitCode, 0) << spindle.err;
    const Outcome checked = run_program(
        JQ_PROGRAM, {"-e", "(.records | length) == 4 and .status == 0 and .statusText == \"0 (0x0000) success\""},
        spindle.out);
    EXPECT_EQ(checked.exitCode, 0) << spindle.out << checked.err;

    // The condition collects the status of each top-level member of the view, so a single failed
    // read makes it false. It also means that a top-level member without a status would fail the
    // test.
    const Outcome status = olmix({"--json", "status"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    const Outcome view =
        run_program(JQ_PROGRAM,
                    {"-e",
                     "(.positions.records | length) == 9 and .controller.name.text == \"OLMIXSIM\" and "
                     "([.[] | .status] | all(. == 0)) and (.gFunctions.entries | length) == 8"},
                    status.out);
    EXPECT_EQ(view.exitCode, 0) << status.out << view.err;
#else
    GTEST_SKIP() << "jq is not installed";
#endif
}

TEST(Modes, SendOnlyPrintsNoFieldsAndReceiveAloneNamesTheLinkFailure) {
    // Equality with the success line, rather than a search, shows that no record field was printed
    // before it.
    const Outcome sent = olmix({"--mode", "1", "OLMIX_Spindle", "0"});
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_EQ(sent.out, kSuccess);

    // Nothing was sent, so the link library has no reply to give: its
    // status is named as the link's alone, and the untouched record is not
    // shown.
    const Outcome received = olmix({"OLMIX_AxesData3", "0", "--mode", "2"});
    // Exit code 1 stands for a call that ran and failed, as opposed to 2 for a command line that
    // was refused. The status goes to stdout and the failure message to stderr. The options stand
    // after the operation here and before it above, so both places are covered.
    EXPECT_EQ(received.exitCode, 1);
    EXPECT_FALSE(contains(received.out, "axesData")) << received.out;
    EXPECT_TRUE(contains(received.out, "status: 65032 (0xFE08) link library: no request waits for a reply\n"))
        << received.out;
    EXPECT_FALSE(contains(received.out, "controller status")) << received.out;
    EXPECT_TRUE(contains(received.err, "OLMIX_AxesData3 failed")) << received.err;
}

TEST_F(OverTcp, WrittenEParameterReadsBack) {
    // Hex on the way in, decimal on the way out; a negative value travels as
    // its two's complement.
    Outcome w = olmix_tcp({"OLMIX_WriteE5E6", "0", "3", "7", "0x12345678"});
    EXPECT_EQ(w.exitCode, 0) << w.err;
    EXPECT_EQ(w.out, kSuccess);
    w = olmix_tcp({"OLMIX_WriteE5E6", "0", "3", "8", "-5"});
    EXPECT_EQ(w.exitCode, 0) << w.err;

    // Each list entry is REF1,REF2,ITEMCOUNT, so the two entries ask for one value each. The
    // values are numbered through the whole list, which makes the second entry's value values[1].
    const Outcome r = olmix_tcp({"OLMIX_ReadExxxxx", "0", "3,7,1", "3,8,1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string("values[0]: 305419896\nvalues[1]: 4294967291\n") + kSuccess);
}

TEST_F(OverTcp, RefusedWriteNamesTheControllersPairStatus) {
    // Families 8 to 15 are the controller's read-only machine parameters.
    const Outcome r = olmix_tcp({"OLMIX_WriteE5E6", "0", "9", "0", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "status: 260 (0x0104) controller status 260 (high 1, low 4)\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "OLMIX_WriteE5E6 failed")) << r.err;
}

TEST_F(OverTcp, TextCommandsReachTheController) {
    Outcome r = olmix_tcp({"OLMIX_CNC_Rename", "LATHE 2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kSuccess);
    // The name is read back in a separate process, so the check shows that the server kept it and
    // not merely that the write was acknowledged.
    r = olmix_tcp({"OLMIX_CN_Name"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "name.text: \"LATHE 2\"\n")) << r.out;

    r = olmix_tcp({"OLMIX_DialWithModes", "HOLD"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kSuccess);
    r = olmix_tcp({"OLMIX_DialWithModes", "CYCLE"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // Over the limit the library answers 4 without sending: every reading of
    // 4 is named, as the library names it.
    r = olmix_tcp({"OLMIX_CNC_Rename", "NINE CHAR"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "status: 4 (0x0004) text too long for the operation, refused before sending, or reply code 0x04 where "
              "another was expected, or controller status 4 (a status byte, or status high 0, low 4)\n");
    // Restores the name the server started with. The suite shares the server, and the watch test
    // expects to read OLMIXSIM from it.
    r = olmix_tcp({"OLMIX_CNC_Rename", "OLMIXSIM"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(Arguments, BadCommandLinesExitWithTwoAndSayWhy) {
    // Each row pairs a command line with a part of the message it must produce. Several numbers
    // sit just past a limit: 0x10000 and -32769 for 16 bits, 3600001 for a time-out, 86400001 for
    // an interval. 4294967296 is 2 to the power 32, which would turn into 0 if it were cut to 32
    // bits before the range check.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"OLMIX_NoSuchRead"}, "unknown operation 'OLMIX_NoSuchRead'"},
        {{"OLMIX_Spindle"}, "OLMIX_Spindle needs INDEX"},
        {{"OLMIX_Spindle", "twelve"}, "index: 'twelve' is not a number"},
        {{"OLMIX_Spindle", "0x10000"}, "index: 0x10000 does not fit in 16 bits"},
        {{"OLMIX_Spindle", "-32769"}, "does not fit in 16 bits"},
        {{"OLMIX_Spindle", "0", "1"}, "unexpected argument '1'"},
        {{"OLMIX_WriteE5E6", "0", "1", "2", "0x1FFFFFFFF"}, "newValue: 0x1FFFFFFFF does not fit in 32 bits"},
        {{"OLMIX_ReadExxxxx", "0", "1,2"}, "list entry '1,2': expected REF1,REF2,ITEMCOUNT"},
        {{"OLMIX_ReadExxxxx", "0", "1,2,3,4"}, "expected REF1,REF2,ITEMCOUNT"},
        {{"--mode", "1", "OLMIX_WriteBloc2", "1", "2", "3", "N10"}, "OLMIX_WriteBloc2 has no mode"},
        {{"--mode", "x", "OLMIX_Spindle", "0"}, "--mode: 'x' is not a number"},
        {{"--frobnicate", "status"}, "unknown option --frobnicate"},
        {{"status", "--timeout"}, "option --timeout needs a value"},
        {{"--link", "tcp:127.0.0.1:1", "--tls-ca", "ca.pem", "status"}, "go with a --link tls:HOST:PORT"},
        {{"--tls-pin", "AB", "status"}, "go with a --link tls:HOST:PORT"},
        {{"--link", "tls:localhost:1", "--tls-ca", "ca.pem", "--tls-pin", "AB", "status"},
         "--tls-ca and --tls-pin exclude each other"},
        {{"--link", "tls:localhost:1", "--tls-key", "client.key", "status"}, "--tls-key goes with --tls-cert"},
        {{"--timeout", "-1", "status"}, "--timeout: '-1' is no time-out: decimal milliseconds from 1 to 3600000"},
        {{"--timeout", "0x10", "status"}, "--timeout: '0x10' is no time-out"},
        {{"--timeout", "0", "status"}, "--timeout: '0' is no time-out"},
        {{"--timeout=3600001", "status"}, "--timeout: '3600001' is no time-out"},
        {{"--timeout", "4294967296", "status"}, "--timeout: '4294967296' is no time-out"},
        {{"--timeout", "1\n2\x1b[2J", "status"},
         "--timeout: '1\\n2\\x1b[2J' is no time-out"},  // one line, no escape sequence
        {{"status", "now"}, "status takes no arguments"},
        // Counts and intervals are decimal and in range, as time-outs are.
        {{"--count", "-1", "status"}, "--count: '-1' is no count: a decimal number from 0 to 4294967295"},
        {{"--count=4294967296", "status"}, "--count: '4294967296' is no count"},
        {{"OLMIX_Mirror", "0", "--count", "0x10"}, "--count: '0x10' is no count"},
        {{"--interval", "-5", "status"}, "--interval: '-5' is no interval: decimal milliseconds from 1 to 86400000"},
        {{"watch", "--interval=86400001"}, "--interval: '86400001' is no interval"},
        {{"collect", "--interval", "5"}, "--interval: '5' is no interval: decimal milliseconds from 10 to 86400000"},
        // Each command takes its own options, wherever they stand.
        {{"--format", "json", "collect"}, "--format is not an option of collect"},
        {{"collect", "--count=3"}, "--count is not an option of collect"},
        {{"status", "--config", "shop.toml"}, "--config is an option of collect alone"},
        {{"--mqtt=mqtt://127.0.0.1/p", "OLMIX_Mirror", "0"}, "--mqtt is an option of collect alone"},
        {{"collect", "now"}, "collect takes no arguments"},
        {{"--link=", "status"}, "option --link needs an address"},
        {{"--trace=1", "status"}, "option --trace takes no value"},
    };
    // A refused command line gives exit code 2 and leaves stdout empty, so a program reading the
    // output is not handed a partial or misleading result.
    for (const auto& c : cases) {
        const Outcome r = olmix(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << "expected '" << c.message << "' in: " << r.err;
        EXPECT_EQ(r.out, "") << c.message;
        // collect's refusals point to its own help.
        const bool collect = std::find(c.args.begin(), c.args.end(), "collect") != c.args.end();
        EXPECT_TRUE(contains(r.err, collect ? "Try 'olmix collect --help'." : "Try 'olmix --help'.")) << r.err;
    }
}

// A list travels with a 16-bit count in a request of at most 126 entries: a
// longer one is refused before anything is sent, never cut to its low bits.
TEST(Arguments, MoreListEntriesThanARequestHoldsAreAUsageError) {
    // 127 is the first count over the limit. 65537 is 65536 + 1, so its low 16 bits are 1: a count
    // cut to 16 bits before the check would pass as a list of one entry.
    for (size_t entries : {127u, 65537u}) {
        std::vector<std::string> args = {"OLMIX_ReadExxxxx", "0"};
        args.insert(args.end(), entries, "1,1,0");
        const Outcome r = olmix(args);
        EXPECT_EQ(r.exitCode, 2) << entries;
        EXPECT_EQ(r.out, "") << entries;
        EXPECT_TRUE(contains(r.err, std::to_string(entries) + " list entries, at most 126")) << r.err;
    }
    // The limit also holds for an operation whose entries mean something else, and with JSON
    // output selected.
    std::vector<std::string> args = {"--json", "OLMIX_Dupl_Axes", "0"};
    args.insert(args.end(), 127, "1,0,0");
    EXPECT_EQ(olmix(args).exitCode, 2);

    // 126 entries is a request the controller is sent.
    args = {"OLMIX_ReadExxxxx", "0"};
    args.insert(args.end(), 126, "1,1,0");
    // What the controller answers to 126 entries is left open; it may refuse them with exit code
    // 1. An exit code other than 2 together with a status line is enough to show that the call got
    // past the argument check.
    const Outcome r = olmix(args);
    EXPECT_NE(r.exitCode, 2) << r.err;
    EXPECT_TRUE(contains(r.out, "status: ")) << r.out;
}

// A failed call does not say which of the caller's records it filled, so no
// record is printed, in text or JSON; the status is.
TEST(Read, AFailedCallPrintsNoValues) {
    // field is the start of the names that a successful call would print, so its absence from the
    // output shows that none of the caller's records was shown. The first row has two entries,
    // which covers a list as well as a single reference.
    const struct {
        std::vector<std::string> args;
        const char* field;
    } cases[] = {
        {{"OLMIX_ReadExxxxx", "0", "99,0,1", "99,1,1"}, "values"},
        {{"ReadOjectList", "15", "0", "99,0,3"}, "values"},
        {{"OLMIX_Comment", "99"}, "comment"},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            const Outcome r = olmix(args);
            // Failures inside the loop carry the operation and the format, which the assertions
            // themselves do not name.
            SCOPED_TRACE(c.args[0] + (json ? " --json" : ""));
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_FALSE(contains(r.out, c.field)) << r.out;
            EXPECT_TRUE(contains(r.out, json ? "\"status\":" : "status: ")) << r.out;
        }
    }
}

// A port on which nothing listens: bound once, then closed.
int unused_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Accepts connections and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_;
};

TEST(DeadServer, RefusedConnectionEndsSoonWithAClearMessage) {
    const std::string address = "tcp:127.0.0.1:" + std::to_string(unused_port());
    // A single operation and the status view are both tried, since the message may come from
    // opening the link or from the call. The pattern accepts either wording, and the bound of 10
    // seconds shows that a refusal is reported well before run_program's own limit.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--link", address, "OLMIX_Spindle", "0"}, {"--link", address, "status"}}) {
        const Outcome r = olmix(args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("olmix: .*(cannot open link|link library: )"))) << r.err;
        EXPECT_LT(r.seconds, 10.0);
    }
}

// An address that the link refuses is answered with the forms it takes,
// with their real limits.
TEST(Link, RefusedAddressSaysWhatAnAddressIs) {
    // The three addresses fail for different reasons: 1000 is one past the largest sim number, the
    // second lacks its port, and the third has a scheme that the link does not know. The exit code
    // is 1 and not 2, because the refusal comes from opening the link.
    for (const char* address : {"sim:1000", "tcp:127.0.0.1", "serial:1"}) {
        const Outcome r = olmix({"--link", address, "status"});
        EXPECT_EQ(r.exitCode, 1) << address;
        EXPECT_TRUE(contains(r.err, std::string("cannot open link '") + address + "': 0xFE06")) << r.err;
        EXPECT_TRUE(contains(
            r.err, "a link address is sim, sim:N (N 0 to 999), tcp:HOST:PORT or tls:HOST:PORT (PORT 1 to 65535"))
            << r.err;
    }
}

// olmix-sim inside TLS, certificates made at test time: the status view
// through a trusted server; a server of another CA refused with a clear
// message, its reason on stderr.
TEST(Tls, StatusThroughATrustedServerAndAClearRefusalOfAnother) {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/olmix-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string certificates = dir;
    // The certificate files must exist before the server starts, because it is given their paths
    // as options. A failing script stops the test here.
    ASSERT_EQ(std::system(("sh " OLMIX_TEST_CERTIFICATE_SCRIPT " " + certificates).c_str()), 0);
    SimServer server({"--tls-cert", certificates + "/server.pem", "--tls-key", certificates + "/server.key"});
    ASSERT_FALSE(server.port().empty());
    const std::string link = "tls:localhost:" + server.port();
    expect_status_view(olmix({"--link", link, "--tls-ca", certificates + "/ca.pem", "status"}));
    // Same server, same link, another CA file: the trust anchor is the one difference from the
    // call above, so the refusal can be put down to it.
    const Outcome refused = olmix({"--link", link, "--tls-ca", certificates + "/other-ca.pem", "status"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "cannot open link '" + link + "': 0xFE10 TLS certificate of the server refused"))
        << refused.err;
    EXPECT_TRUE(contains(refused.err, "unable to get local issuer certificate")) << refused.err;
    std::system(("rm -rf " + certificates).c_str());
}

TEST(DeadServer, UnansweredRequestTimesOut) {
    SilentServer server;
    const std::string address = "tcp:127.0.0.1:" + std::to_string(server.port());
    // The time-out comes from the option here, whereas the TimeoutVariable tests set it through
    // the environment. The pattern takes any link status from 0xFE00 to 0xFEFF as long as its text
    // speaks of a time-out.
    const Outcome r = olmix({"--timeout", "300", "--link", address, "OLMIX_Spindle", "0"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("status: [0-9]+ \\(0xFE[0-9A-F]{2}\\) link library: .*time-?out", std::regex::icase)))
        << r.out;
    EXPECT_LT(r.seconds, 5.0);
}

// OLMIX_LINK_TIMEOUT_MS as the link library reads it: a value it ignores is
// said once on stderr, and the command waits as long as the link does.
class TimeoutVariable : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("OLMIX_LINK_TIMEOUT_MS"); }
    static Outcome with(const char* value, const std::vector<std::string>& args) {
        setenv("OLMIX_LINK_TIMEOUT_MS", value, 1);
        return olmix(args);
    }
};

TEST_F(TimeoutVariable, AValueItIgnoresIsSaidOnceOnStderr) {
    for (const char* bad : {"0", "-1", "-5", "abc", "0x10", "99999999999", "3600001", ""}) {
        // The command must still succeed: an unusable value is reported but does not stop the
        // call.
        const Outcome r = with(bad, {"OLMIX_Mirror", "0"});
        EXPECT_EQ(r.exitCode, 0) << bad << ": " << r.err;
        const std::string said = std::string("OLMIX_LINK_TIMEOUT_MS: '") + bad + "' is no time-out";
        EXPECT_TRUE(contains(r.err, said)) << bad << ": " << r.err;
        // The first and the last place where the message is found are the same, so it appears
        // once. The line count below then rules out any other message beside it.
        EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // An accepted value produces no message at all, which keeps stderr usable as a sign of
    // trouble.
    const Outcome good = with("250", {"OLMIX_Mirror", "0"});
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_EQ(good.err, "");
}

TEST_F(TimeoutVariable, TheCommandWaitsAsLongAsTheLink) {
    SilentServer server;
    const std::string address = "tcp:127.0.0.1:" + std::to_string(server.port());
    // 250 ms is far below the default of 3000 ms, so ending in under 2 seconds shows that the
    // variable took effect.
    Outcome r = with("250", {"--link", address, "OLMIX_Spindle", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "(0xFE05) link library: no reply within the time-out")) << r.out << r.err;
    EXPECT_LT(r.seconds, 2.0);
    // Ignored: the default 3000 ms, which the watchdog must not cut short.
    r = with("0x10", {"--link", address, "OLMIX_Spindle", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "(0xFE05) link library: no reply within the time-out")) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "giving up")) << r.err;
    EXPECT_GE(r.seconds, 2.9);
    EXPECT_LT(r.seconds, 6.0);
}

TEST(Help, VersionIsTheProjectsOnStdout) {
    const Outcome r = olmix({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("olmix ") + OLMIX_PROJECT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

// That --help lists every operation of olmix.def is checked with the
// other consumers of olmix.def (tests/check_def_consumers.cmake).
TEST(Help, ShowsAnOperationsArgumentsAndWhatItPrints) {
    // The name is given in lower case and without its prefix, and the help must still answer with
    // the full name in its usage line.
    const Outcome tree = olmix({"program_tree", "--help"});
    EXPECT_EQ(tree.exitCode, 0);
    EXPECT_TRUE(contains(tree.out, "usage: olmix [OPTIONS] OLMIX_Program_Tree INDEX ENTRYCOUNT\n")) << tree.out;
    EXPECT_TRUE(contains(tree.out, "entries[i].values[i]\n")) << tree.out;
    EXPECT_TRUE(contains(tree.out, "min(ENTRYCOUNT, 8) entries")) << tree.out;
}

// Each operation with arguments that the simulated controller accepts, and
// a field that it must print.
TEST(EveryOperation, RunsAgainstTheEmbeddedController) {
    // A null field marks operations that print their status alone. Many of the others name the
    // last element to be expected, such as entries[2] for a count of 3 or records[7] for the entry
    // 1,0,8, so a reply cut short would fail the test.
    const struct {
        std::vector<std::string> args;
        const char* field;
    } cases[] = {
        {{"ReadOjectList", "15", "0", "9,0,1"}, "values[0]: "},
        {{"OLMIX_ReadExxxxx", "0", "9,0,2"}, "values[1]: "},
        {{"OLMIX_ReadLxxx", "0", "0,0,1"}, "values[0]: "},
        {{"OLMIX_DialWithModes", "HOLD"}, nullptr},
        {{"OLMIX_DialWithModes_2", "CYCLE"}, nullptr},
        {{"OLMIX_Equiv_Address", "0"}, "address: "},
        {{"OLMIX_Program_Loop", "0", "2"}, "entries[1].byte2: "},
        {{"OLMIX_Program_Tree", "0", "2"}, "entries[1].values[7]: "},
        {{"OLMIX_Function_G", "0", "3"}, "entries[2].byte1: "},
        {{"OLMIX_Function_M", "0", "3"}, "entries[2].word2: "},
        {{"OLMIX_Position_OPOM", "0", "18"}, "records[8].value3: "},
        {{"OLMIX_Position_OP", "0"}, "records[8].tag: "},
        {{"OLMIX_Position_OM", "0"}, "records[0].value1: "},
        {{"OLMIX_End_Block", "0"}, "records[8].value: "},
        {{"OLMIX_Circle", "0"}, "records[3].value: "},
        {{"OLMIX_Tool_Direction", "0"}, "records[2].value: "},
        {{"OLMIX_Spindle", "0"}, "records[3].value: "},
        {{"OLMIX_Acc_Modulation", "0"}, "modulation: 100\n"},
        {{"OLMIX_Angular_Shift", "0"}, "shift.value: 150000\n"},
        {{"OLMIX_Mark", "0"}, "marks[8]: "},
        {{"OLMIX_Mirror", "0"}, "mirror: "},
        {{"OLMIX_Current_Block", "0", "1"}, "block.text: \""},
        {{"OLMIX_Physical_Axes", "0"}, "axes: "},
        {{"OLMIX_CN_Name"}, "name.bytes: 08 4f 4c 4d 49 58 53 49 4d\n"},
        {{"OLMIX_Comment", "0"}, "comment.text: \"(SIMULATED PART - POCKET 60 X 30)\"\n"},
        {{"OLMIX_ISO_Rename", "1", "2", "3", "O1234"}, nullptr},
        {{"OLMIX_CNC_Rename", "MILL"}, nullptr},
        {{"OLMIX_Dupl_Axes", "0", "1,0,8"}, "records[7].value3: "},
        {{"OLMIX_CNC_System"}, "system.words[5]: 8\n"},
        {{"OLMIX_WriteE5E6", "0", "1", "1", "42"}, nullptr},
        {{"OLMIX_AxesData3", "0"}, "axesData: 775\n"},
        {{"OLMIX_Current_Line", "0", "1"}, "line.word2: "},
        {{"OLMIX_WriteBloc2", "10", "1", "2", "N10 G01 X5"}, nullptr},
        {{"OLMIX_Mirror2", "0"}, "mirror: 258\n"},
    };
    // Compares the table with the operations generated from olmix.def, so an operation added there
    // fails this test until it gets a row. The match is by exact text: the first argument of a row
    // must be spelled as in function, although the command itself accepts other forms.
    std::set<std::string> covered;
    for (const auto& c : cases) covered.insert(c.args[0]);
    for (const olmix_def::Operation& op : olmix_def::kOperations) {
        EXPECT_TRUE(covered.contains(op.function)) << op.function << " of olmix.def has no case";
    }
    for (const auto& c : cases) {
        const Outcome r = olmix(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(kSuccess)) << c.args[0] << ":\n" << r.out;
        if (c.field) {
            EXPECT_TRUE(contains(r.out, c.field)) << c.args[0] << ": no '" << c.field << "' in\n" << r.out;
        }
    }
}

}  // namespace

// ---- formats and watching ----------------------------------------------------

namespace {

// The command's output parsed by the standard library's parsers of Debian's
// own Python (tests/tools/parse_output.py), as `path=value` pairs.
std::map<std::string, std::string> parsed(const std::string& format, const std::string& output) {
    std::map<std::string, std::string> values;
    const Outcome r = run_program(OLMIX_TEST_PYTHON, {OLMIX_PARSE_OUTPUT, format}, output);
    EXPECT_EQ(r.exitCode, 0) << format << " does not parse:\n" << output << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first equals sign, so a value may contain further ones. Lines
        // without any are passed over.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Lets numeric and text comparisons treat CSV strings and JSON numbers alike. It strips the outer
// quotes and leaves escape sequences inside as they are.
std::string unquoted(const std::string& v) { return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v; }

// A port on loopback that nobody listens on.
std::string closed_port_address() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A command that runs until it is interrupted: started with its stdout on a
// pipe or on a terminal, read until `ready` shows, then sent SIGINT.
struct Interrupted {
    Outcome outcome;
    bool ready = false;
};
// Keeps one descriptor to read from, master, whether it is a pipe or the controlling side of a
// pseudo-terminal, so the loop below serves both cases. Callers check ready first, since without
// it the exit code says nothing about the handling of the interrupt.
Interrupted interrupt_when(const std::vector<std::string>& args, const std::string& ready, bool terminal) {
    int master = -1, out[2] = {-1, -1};
    int childOut = -1;
    if (terminal) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal.
        // grantpt() and unlockpt() must come before the other side is opened by its name.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        childOut = open(ptsname(master), O_RDWR | O_NOCTTY);
        EXPECT_GE(childOut, 0);
    } else {
        EXPECT_EQ(pipe(out), 0);
        master = out[0];
        childOut = out[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childOut, 1);
    posix_spawn_file_actions_addclose(&actions, childOut);
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<char*> argv{const_cast<char*>(OLMIX_COMMAND)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto start = Clock::now();
    EXPECT_EQ(posix_spawn(&pid, OLMIX_COMMAND, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child now holds the only writing side, so its exit is what ends the read loop.
    close(childOut);

    Interrupted r;
    bool signalled = false;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (Clock::now() - start > std::chrono::seconds(20)) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "olmix ran on after SIGINT";
            break;
        }
        // Waking up at least every 200 ms lets the limit of 20 seconds be checked even while the
        // command prints nothing.
        if (poll(&fd, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        // A pipe reports its end as 0. On Linux a pseudo-terminal whose other side has closed
        // reports an error instead, so both results count as the end.
        if (n <= 0) break;  // closed: the command has ended
        r.outcome.out.append(buffer, static_cast<size_t>(n));
        // The search runs over everything read so far, so a text split between two reads is still
        // found. signalled makes sure that SIGINT is sent once. Reading goes on afterwards,
        // because what the command prints while it shuts down is part of the result.
        if (!signalled && contains(r.outcome.out, ready)) {
            r.ready = true;
            kill(pid, SIGINT);
            signalled = true;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace

TEST_F(OverTcp, WatchShowsChangingValuesOneObjectPerSample) {
    // Every request moves the controller's program on: the status view's six
    // reads move the actual spindle speed (N, the second record) each time.
    const Outcome r = olmix_tcp({"watch", "--count", "3", "--interval", "50", "--format", "ndjson"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto v = parsed("ndjson", r.out);
    // Rows are counted from 0 while the sample number starts at 1, so three samples fill rows 0 to
    // 2, and a row 3 would mean one too many.
    EXPECT_EQ(v.count("3.sample"), 0u) << r.out;
    std::set<std::string> speeds;
    for (int i = 0; i < 3; ++i) {
        const std::string s = std::to_string(i) + ".";
        // Looking up a missing path with [] yields an empty string, so an absent field shows up as
        // a failed comparison.
        EXPECT_EQ(v[s + "sample"], std::to_string(i + 1));
        EXPECT_EQ(v[s + "spindle.records.1.tag"], "\"N\"");
        EXPECT_EQ(unquoted(v[s + "controller.name.text"]), "OLMIXSIM");
        for (const char* read : {"controller", "positions", "spindle", "currentBlock", "gFunctions", "mFunctions"}) {
            EXPECT_EQ(v[s + read + ".status"], "0") << read;
        }
        speeds.insert(v[s + "spindle.records.1.value"]);
    }
    // Three distinct values prove that each sample was read anew and not repeated from the first.
    EXPECT_EQ(speeds.size(), 3u) << r.out;
    // Samples come at the interval, not back to back.
    EXPECT_GE(std::stoull(v["2.time"]) - std::stoull(v["0.time"]), 90u);

    // An operation watched: L0 counts the controller's motion.
    const Outcome l0 = olmix_tcp({"--interval", "20", "--count", "4", "--format", "csv", "ReadLxxx", "0", "0,0,1"});
    ASSERT_EQ(l0.exitCode, 0) << l0.err;
    v = parsed("csv", l0.out);
    // Each row is compared with the one before, so the value has to rise strictly through all four
    // samples.
    for (int i = 1; i < 4; ++i) {
        EXPECT_GT(std::stoul(unquoted(v[std::to_string(i) + ".values[0]"])),
                  std::stoul(unquoted(v[std::to_string(i - 1) + ".values[0]"])))
            << l0.out;
    }
    // Text where no terminal is: one line per sample.
    const Outcome lines = olmix_tcp({"watch", "--count", "2", "--interval", "20"});
    ASSERT_EQ(lines.exitCode, 0) << lines.err;
    std::istringstream text(lines.out);
    int n = 0;
    // n rises once per line, and the line must carry the number n + 1, which checks both the order
    // and that a sample takes exactly one line.
    for (std::string line; std::getline(text, line); ++n) {
        EXPECT_TRUE(line.starts_with("sample=" + std::to_string(n + 1) + " time=")) << line;
        EXPECT_TRUE(contains(line, " controller.name.text=\"OLMIXSIM\" ")) << line;
        EXPECT_TRUE(line.ends_with(" mFunctions.statusText=\"0 (0x0000) success\"")) << line;
    }
    EXPECT_EQ(n, 2) << lines.out;
}

TEST(Formats, EveryOutputParsesWithAStandardParser) {
    // expected holds just the paths worth checking; other paths in the output are ignored. Values
    // are written as parsed() returns them, with quotes around strings.
    struct Case {
        std::vector<std::string> args;
        const char* format;
        std::map<std::string, std::string> expected;
    };
    const std::string open = closed_port_address();
    // 65031 is 0xFE07, in the same 0xFE range as the other link library statuses.
    const std::string connectFailed = "65031";  // OLMIX_LINK_CONNECT_FAILED
    const Case kCases[] = {
        {{"--format", "json", "Spindle", "0"}, "json", {{"records.0.tag", "\"S\""}, {"status", "0"}}},
        {{"--format", "ndjson", "Spindle", "0"}, "ndjson", {{"0.records.3.value", "100"}, {"0.status", "0"}}},
        {{"--format", "csv", "Spindle", "0"}, "csv", {{"0.records[0].value", "\"12000\""}, {"0.status", "\"0\""}}},
        {{"--format", "json", "status"},
         "json",
         {{"controller.name.text", "\"OLMIXSIM\""}, {"mFunctions.status", "0"}}},
        {{"--format", "ndjson", "status"}, "ndjson", {{"0.positions.records.2.tag", "\"Z\""}}},
        {{"--format", "csv", "status"},
         "csv",
         {{"0.currentBlock.block.text", "\"N10 G00 X10. Y10. Z50.\""}, {"0.gFunctions.status", "\"0\""}}},
        // Texts with a comma and quotes survive CSV's quoting.
        {{"--format", "csv", "DialWithModes", "A,\"B\""}, "csv", {{"0.status", "\"0\""}}},
        // A watch as JSON is one array of its samples.
        {{"--format", "json", "--count", "2", "--interval", "10", "Mirror", "0"},
         "json",
         {{"0.sample", "1"}, {"1.sample", "2"}, {"1.status", "0"}}},
        // A link that cannot be opened still answers in every machine format.
        {{"--link", open, "--format", "json", "Spindle", "0"},
         "json",
         {{"status", connectFailed}, {"error", "\"cannot open link\""}, {"link", "\"" + open + "\""}}},
        {{"--link", open, "--format", "ndjson", "status"}, "ndjson", {{"0.status", connectFailed}}},
        {{"--link", open, "--format", "csv", "watch"}, "csv", {{"0.status", "\"" + connectFailed + "\""}}},
    };
    for (const Case& c : kCases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE("olmix" + line);
        const Outcome r = olmix(c.args);
        // This relies on the layout of the rows: those meant to fail begin with --link and the
        // closed address, which puts the address at index 1. A new row of that kind has to keep
        // this order, or it is expected to succeed.
        const bool opens = c.args[1] != open;
        EXPECT_EQ(r.exitCode, opens ? 0 : 1) << r.err;
        const auto values = parsed(c.format, r.out);
        for (const auto& [path, value] : c.expected) {
            const auto found = values.find(path);
            // Stops the test when the path is missing, since the next line dereferences the
            // iterator.
            ASSERT_NE(found, values.end()) << path << " missing in\n" << r.out;
            EXPECT_EQ(found->second, value) << path;
        }
        if (!opens) {
            EXPECT_TRUE(contains(r.err, "cannot open link")) << r.err;
        }
    }
    // An unknown format and an interval below the minimum of 1 ms are usage errors, refused with 2
    // as in the argument tests.
    EXPECT_EQ(olmix({"--format", "xml", "status"}).exitCode, 2);
    EXPECT_EQ(olmix({"--interval", "0", "status"}).exitCode, 2);
}

TEST(Formats, ControllerTextAndTagsReadTheSameInEveryFormat) {
    // A controller name of a Latin-1 byte, a quote, a comma, a line end and
    // a backslash; the zero records' tags are NUL bytes.
    SimServer controller;
    // This test has a server of its own, so the odd name it sets does not reach the tests that
    // share OverTcp's server. The name is six bytes long and so stays within the limit of eight.
    ASSERT_FALSE(controller.address().empty());
    const std::string link = controller.address();
    ASSERT_EQ(olmix({"--link", link, "CNC_Rename", "\xE9\",x\n\\"}).exitCode, 0);
    struct Case {
        const char* format;
        const char* row;       // what leads each path
        const char* firstTag;  // the path of the first record's tag
        const char* fourthTag;
    };
    // text and csv index records with brackets, while json and ndjson paths use dots. The two
    // formats made of rows also put the row number first.
    const Case kCases[] = {
        {"text", "", "records[0].tag", "records[3].tag"},
        {"json", "", "records.0.tag", "records.3.tag"},
        {"ndjson", "0.", "records.0.tag", "records.3.tag"},
        {"csv", "0.", "records[0].tag", "records[3].tag"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.format);
        const Outcome name = olmix({"--link", link, "--format", c.format, "CN_Name"});
        ASSERT_EQ(name.exitCode, 0) << name.err;
        // The raw string is the JSON spelling of the name, so the byte 0xE9 has to come out as the
        // character U+00E9 in all four formats, with the quote, line end and backslash intact.
        EXPECT_EQ(parsed(c.format, name.out)[c.row + std::string("name.text")], R"("\u00e9\",x\n\\")") << name.out;
        const Outcome positions = olmix({"--link", link, "--format", c.format, "Position_OP", "0"});
        ASSERT_EQ(positions.exitCode, 0) << positions.err;
        auto v = parsed(c.format, positions.out);
        EXPECT_EQ(v[c.row + std::string(c.firstTag)], R"("X")") << positions.out;
        // The zero byte has to survive as a character of its own; an output that treated it as the
        // end of a string would give an empty tag.
        EXPECT_EQ(v[c.row + std::string(c.fourthTag)], R"("\u0000")") << positions.out;
    }
}

TEST_F(OverTcp, CtrlCEndsAWatchCleanly) {
    // A JSON watch closes its array, so what was printed still parses.
    const Interrupted json =
        interrupt_when({"--link", server_->address(), "--format", "json", "--interval", "50", "watch", "Spindle", "0"},
                       "\"sample\":2", false);
    ASSERT_TRUE(json.ready) << json.outcome.out;
    // A process ended by SIGINT itself, signal 2, would be recorded as 130, so 0 shows that the
    // command caught the signal and finished in its own way.
    EXPECT_EQ(json.outcome.exitCode, 0);
    EXPECT_LT(json.outcome.seconds, 5.0);
    const auto values = parsed("json", json.outcome.out);
    EXPECT_EQ(values.count("0.records.0.tag"), 1u) << json.outcome.out;
    EXPECT_TRUE(json.outcome.out.ends_with("\n]\n")) << json.outcome.out;

    // On a terminal the view is redrawn in place: cursor home, then each line.
    const Interrupted screen =
        interrupt_when({"--link", server_->address(), "--interval", "50", "watch"}, "sample 3,", true);
    ASSERT_TRUE(screen.ready) << screen.outcome.out;
    EXPECT_EQ(screen.outcome.exitCode, 0);
    size_t homes = 0;
    // Counts the redraws by their cursor-home sequence and header; stepping at by one moves the
    // search past the match just found. The third sample was seen on the screen before the
    // interrupt, so there must be at least three.
    for (size_t at = 0; (at = screen.outcome.out.find("\x1b[HEvery 50 ms: olmix status", at)) != std::string::npos;
         ++at) {
        ++homes;
    }
    EXPECT_GE(homes, 3u) << screen.outcome.out;
    // The sequence after the text erases the rest of the line, so that remains of a longer line
    // from the previous drawing do not stay visible.
    EXPECT_TRUE(contains(screen.outcome.out, "Positions (OP)\x1b[K")) << screen.outcome.out;
}
