// SPDX-License-Identifier: MIT
// `olmix collect` as a process against real parts on loopback: a mosquitto
// broker, three distinct controllers served by one olmix-sim, and a
// subscriber of the tests' own as the independent reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "live_parts.h"
#include "olmix/olmix.h"
#include "olmix/olmixlink.h"

namespace {

// The fixture's collector polls this many controllers, named m0 to m2, each on an address of its
// own but all served by one simulator process. The loops over machines run to this count, so a
// [[machine]] table that a test adds is not covered by them and needs its own checks.
constexpr int kMachines = 3;
// Written into the configuration by its count(), so it has to stay a duration in milliseconds. The
// tests also measure with it: offline is due within two of these, 400 ms, and the expected number
// of polls is the run time divided by it.
constexpr auto kInterval = 200ms;
// Has to match what start_collector() asks for: the "status" set gives the first six, and the E
// parameter "1.5" gives the last. all_machines() compares the number of items seen with this
// array's size, so an entry that the configuration does not read would keep every wait for
// "online" from ending.
const char* const kItems[] = {"name", "positions", "spindle", "currentBlock", "gFunctions", "mFunctions", "E1.5"};

std::string machine(int n) { return "m" + std::to_string(n); }

// The collector does not start with the fixture: each test calls start_collector() itself, which
// lets it subscribe first and see the messages from the beginning, or add machines and top-level
// keys.
class Collect : public testing::Test {
protected:
    Collect()
        : broker_(free_ports()),
          controllers_(free_ports(kMachines), kMachines),
          prefix_("shop" + std::to_string(getpid())) {
        // mkstemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal. Its descriptor is closed at once because only the name is kept;
        // start_collector() opens the file again by that name.
        char path[] = "/tmp/olmix-collect-config-XXXXXX";
        ::close(::mkstemp(path));
        config_ = path;
    }
    ~Collect() override { ::unlink(config_.c_str()); }

    // `extra`: more [[machine]] tables; `head`: more top-level keys.
    void start_collector(const std::string& extra = "", const std::string& head = "") {
        std::ofstream f(config_);
        // `head` has to come before the first table, since in TOML a key that follows a table
        // header belongs to that table. The two intervals of 1 s set the pace for the tests that
        // wait for statistics or count snapshots.
        f << head << "snapshot_interval_ms = 1000\nstats_interval_ms = 1000\n\n[mqtt]\nurl = \"mqtt://127.0.0.1:"
          << broker_.port() << "/" << prefix_ << "\"\n";
        for (int i = 0; i < kMachines; ++i) {
            f << "\n[[machine]]\nname = \"" << machine(i) << "\"\nlink = \"" << controllers_.address(i)
              << "\"\ninterval_ms = " << kInterval.count() << "\nread = [\"status\"]\ne_parameters = [\"1.5\"]\n";
        }
        // Goes behind the table of the last machine, so it must begin with a header of its own;
        // bare keys would be read as part of m2.
        f << extra;
        // The text may still be in the stream's buffer until the close, and the collector reads
        // the file as soon as it runs.
        f.close();
        collector_ = std::make_unique<Process>(std::vector<std::string>{OLMIX_COMMAND, "collect", "--config", config_});
    }

    // With the prefix shop4711, topic(1, "E1.5") gives shop4711/m1/E1.5.
    std::string topic(int m, const std::string& item) const { return prefix_ + "/" + machine(m) + "/" + item; }

    // Every machine's state is `state` and, when online, every item is there.
    static std::function<bool(const std::vector<Received>&)> all_machines(const Collect* t, const std::string& state) {
        // The predicate holds the fixture by pointer and the wanted state by copy, so it may be
        // used only while the fixture lives. It is given all that was received so far and judges
        // it from the start on each call.
        return [t, state](const std::vector<Received>& got) {
            for (int m = 0; m < kMachines; ++m) {
                // Each later state message replaces the earlier one, so this ends as the newest.
                // The items instead add up over the whole history, and the set counts one that was
                // published several times once.
                std::string last;
                std::set<std::string> items;
                for (const Received& r : got) {
                    if (r.topic == t->topic(m, "state")) last = r.payload;
                    for (const char* item : kItems) {
                        if (r.topic == t->topic(m, item)) items.insert(item);
                    }
                }
                // A machine that has sent no state yet leaves `last` empty and fails here too.
                if (last != state) return false;
                if (state == "online" && items.size() != std::size(kItems)) return false;
            }
            return true;
        };
    }

    // Members are destroyed in reverse order of declaration: the collector's process object goes
    // first, then the controllers and the broker that it talks to. Keep collector_ last.
    Broker broker_;
    Controllers controllers_;
    // Ends in the process id, so that test processes running side by side publish under different
    // prefixes.
    std::string prefix_;
    std::string config_;
    std::unique_ptr<Process> collector_;
};

// Asks the controller through the library, past the collector, so that a published name can be
// compared with an independent reading. The result carries quotation marks because a published
// string value does; any failure gives an empty string.
std::string controller_name(const std::string& address) {
    LinkHandle link = 0;
    if (OlmixLinkOpen(address.c_str(), &link) != 0) return "";
    // The first byte is the length and the text starts at the second: a length of 5 takes name[1]
    // to name[5]. A length over 8 is refused before any text is copied.
    uint8_t name[OLMIX_CN_NAME_BYTES] = {};
    const StatusWord status = OLMIX_CN_Name(link, name, OLMIX_MODE_SEND_RECEIVE);
    // Closed before the status is looked at, so that the failing path releases the link as well.
    OlmixLinkClose(link);
    if (status != 0 || name[0] > 8) return "";
    return "\"" + std::string(reinterpret_cast<const char*>(name + 1), name[0]) + "\"";
}

}  // namespace

TEST_F(Collect, ValuesArriveUnderTheirMachinesTopicsAndFollowTheController) {
    Subscriber sub(broker_.port(), prefix_ + "/#");
    start_collector();
    ASSERT_TRUE(sub.wait_until(all_machines(this, "online"), 5000ms)) << collector_->err();

    // Each machine's topics hold its own controller's values.
    std::set<std::string> names;
    for (int m = 0; m < kMachines; ++m) {
        const std::string name = value_of(sub.latest(topic(m, "name")));
        EXPECT_EQ(name, controller_name(controllers_.address(m)));
        names.insert(name);
        EXPECT_NE(sub.latest(topic(m, "spindle")).find("\"timestamp\":\"20"), std::string::npos);
    }
    // Equal names would fall together in the set. Without this check, three controllers of one
    // name would pass the comparison above even if their topics were mixed up.
    EXPECT_EQ(names.size(), size_t{kMachines}) << "three distinct controllers";
    EXPECT_EQ(sub.latest(prefix_ + "/collector/state"), "online");

    // A value written through the library appears under that machine alone.
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen(controllers_.address(1).c_str(), &link), 0);
    // The 1 and the 5 select the parameter that the collector publishes as E1.5.
    ASSERT_EQ(OLMIX_WriteE5E6(link, 0, 1, 5, 4711, OLMIX_MODE_SEND_RECEIVE), 0);
    OlmixLinkClose(link);
    EXPECT_TRUE(sub.wait_until(
        [&](const std::vector<Received>& got) { return value_of(latest_in(got, topic(1, "E1.5"))) == "4711"; },
        2000ms));
    // Looked at only after m1 has shown 4711, when the write has already passed through the
    // collector once.
    EXPECT_NE(value_of(sub.latest(topic(0, "E1.5"))), "4711");
    EXPECT_NE(value_of(sub.latest(topic(2, "E1.5"))), "4711");

    // The controller's program moves the axes: positions are published as
    // they change, and only then.
    const auto positions = [&](const std::vector<Received>& got) {
        // Counts distinct values and not messages, because a snapshot publishes an unchanged value
        // again.
        std::set<std::string> seen;
        for (const Received& r : got) {
            if (r.topic == topic(0, "positions")) seen.insert(value_of(r.payload));
        }
        return seen.size();
    };
    EXPECT_TRUE(sub.wait_until([&](const std::vector<Received>& got) { return positions(got) >= 3; }, 3000ms));
    size_t name = 0;
    // The comparison adds 1 for each message on the topic. A name sent at every poll of 200 ms
    // would come five times a second and soon pass the limit below.
    for (const Received& r : sub.all()) name += r.topic == topic(0, "name");
    EXPECT_LE(name, 4u) << "the name does not change: once, then at each snapshot (1 s)";
}

TEST_F(Collect, RefusedEParameterIsNamedAndTheOthersOfItsListKeepTheirValues) {
    // E parameters of family 16 and up do not exist: the controller refuses
    // any list that holds one.
    Subscriber sub(broker_.port(), prefix_ + "/#");
    // mx reads the same controller as m0. The refused parameter stands in the middle of the list,
    // so one value before it and one behind it have to survive.
    start_collector("\n[[machine]]\nname = \"mx\"\nlink = \"" + controllers_.address(0) +
                    "\"\ninterval_ms = 100\nread = [\"spindle\"]\ne_parameters = [\"1.5\", \"16.0\", \"2.3\"]\n");
    const std::string mx = prefix_ + "/mx/";
    // The two searches are independent of each other, but only mx asks for E16.0, so the refusal
    // can only be its own.
    const auto stats_name_it = [&](const std::vector<Received>& got) {
        return latest_in(got, prefix_ + "/collector/stats").find("\"mx\":{\"polls\"") != std::string::npos &&
               latest_in(got, prefix_ + "/collector/stats").find("\"refused\":[\"E16.0\"]") != std::string::npos;
    };
    ASSERT_TRUE(sub.wait_until(stats_name_it, 5000ms)) << sub.latest(prefix_ + "/collector/stats") << collector_->err();
    // The refused item is still published, with null as its value and the controller's status
    // beside it, so a reader can tell a refusal from an item that never came.
    EXPECT_EQ(value_of(sub.latest(mx + "E16.0")), "null");
    EXPECT_NE(sub.latest(mx + "E16.0").find("\"status\":"), std::string::npos) << sub.latest(mx + "E16.0");
    for (const char* item : {"E1.5", "E2.3"}) {
        const std::string v = value_of(sub.latest(mx + item));
        // The values are the controller's own and not known here, so only their form is checked.
        // all_of() is true for an empty string, hence the separate test for that.
        EXPECT_TRUE(!v.empty() && std::all_of(v.begin(), v.end(), ::isdigit)) << item << ": " << sub.latest(mx + item);
    }
    EXPECT_NE(collector_->err().find(" warning: mx: the controller refuses E16.0 (status "), std::string::npos)
        << collector_->err();
    EXPECT_NE(sub.latest(prefix_ + "/collector/stats").find("\"m0\":{\"polls\""), std::string::npos);
}

TEST_F(Collect, KilledControllerGoesOfflineWithinTwoIntervalsAndReturnsOnline) {
    Subscriber sub(broker_.port(), prefix_ + "/#");
    start_collector();
    ASSERT_TRUE(sub.wait_until(all_machines(this, "online"), 5000ms)) << collector_->err();

    // Taken before the kill, so the measured time includes the kill itself.
    const auto killed = Clock::now();
    controllers_.kill();
    // This wait is generous; the real bound of 400 ms is checked below from the arrival times that
    // the subscriber recorded.
    ASSERT_TRUE(sub.wait_until(all_machines(this, "offline"), 3000ms));
    for (int m = 0; m < kMachines; ++m) {
        for (const Received& r : sub.all()) {
            if (r.topic == topic(m, "state") && r.payload == "offline") {
                EXPECT_LT(r.at - killed, 2 * kInterval) << machine(m);
                break;
            }
        }
    }

    // The collector keeps running with the addresses it read at its start, so it has to find the
    // controllers again by itself.
    controllers_.start();
    EXPECT_TRUE(sub.wait_until(all_machines(this, "online"), 8000ms)) << "back after the restart";
}

// The bound: beside a machine whose replies take 2 s, on the same and only
// poller thread, no other machine's poll is delayed by an interval (200 ms):
// none of them misses one.
TEST_F(Collect, SlowMachineDelaysNoOtherOnItsThread) {
    // A controller that takes 2 s for each reply, polled every 200 ms.
    const int slowPort = free_ports();
    Process slow({OLMIX_SIM, "--port", std::to_string(slowPort), "--delay-ms", "2000"});
    ASSERT_TRUE(slow.printed("listening on", 1, 5000ms));
    Subscriber sub(broker_.port(), prefix_ + "/#");
    // With a single thread the slow machine must share it with the other three. Its time-out of 3
    // s is longer than the delay of 2 s, so its poll ends late but is not given up.
    start_collector("\n[[machine]]\nname = \"slow\"\nlink = \"tcp:127.0.0.1:" + std::to_string(slowPort) +
                        "\"\ninterval_ms = 200\ntimeout_ms = 3000\nread = [\"positions\"]\n",
                    "threads = 1\n");
    const auto started = Clock::now();
    ASSERT_TRUE(sub.wait_until(all_machines(this, "online"), 5000ms)) << collector_->err();

    // Its overruns are skipped and counted, not queued: one poll took 2 s.
    ASSERT_TRUE(sub.wait_until(
        [&](const std::vector<Received>& got) {
            // The comma behind the 1 keeps counts such as 10 or 12 from matching.
            return latest_in(got, prefix_ + "/collector/stats").find("\"slow\":{\"polls\":1,") != std::string::npos;
        },
        4000ms))
        << latest_in(sub.all(), prefix_ + "/collector/stats");
    collector_->signal(SIGTERM);
    // Taken before the wait for the exit, so that the time for shutting down does not raise the
    // number of polls expected.
    const auto ran = Clock::now() - started;
    EXPECT_EQ(collector_->wait(1000ms), 0);
    const std::string stats = latest_in(sub.all(), prefix_ + "/collector/stats");
    const auto counts = [&](const std::string& name) {
        // In order: polls, failed, misses. They stay zero where the text cannot be read.
        unsigned long long c[3] = {};
        const size_t at = stats.find("\"" + name + "\":{");
        // The offset skips the text just searched for, which is the name and four more characters:
        // for "slow" it is 8. The first condition keeps sscanf() from starting at a position that
        // does not exist.
        if (at == std::string::npos ||
            std::sscanf(stats.c_str() + at + name.size() + 4, "\"polls\":%llu,\"failed\":%llu,\"misses\":%llu", &c[0],
                        &c[1], &c[2]) != 3) {
            // An ASSERT cannot be used in a lambda that returns a value, so the failure is
            // recorded and the counts are returned as they are.
            ADD_FAILURE() << name << " not in " << stats;
        }
        return std::vector<unsigned long long>(c, c + 3);
    };
    const auto slowCounts = counts("slow");
    // A reply of 2 s spans ten intervals of 200 ms. One poll takes the first, and asking for 8
    // misses leaves some room.
    EXPECT_GE(slowCounts[2], 8u) << stats;
    for (int m = 0; m < kMachines; ++m) {
        const auto c = counts(machine(m));
        EXPECT_EQ(c[2], 0u) << machine(m) << " missed no interval beside the slow machine: " << stats;
        // After 2.4 s, 12 intervals have passed and 0.8 of them is 9.6, so at least 10 polls are
        // wanted. The margin allows for the start and for statistics that are a little older than
        // the signal.
        EXPECT_GE(double(c[0]), 0.8 * double(ran / kInterval)) << stats;
    }
}

TEST_F(Collect, BrokerRestartLosesNoRetainedState) {
    start_collector();
    {
        // The block ends this subscriber before the broker goes down, so nothing it received can
        // count for the reader that comes later.
        Subscriber sub(broker_.port(), prefix_ + "/#");
        ASSERT_TRUE(sub.wait_until(all_machines(this, "online"), 5000ms)) << collector_->err();
    }
    broker_.kill();  // forgets everything it retained
    broker_.start();

    // A reader that comes later finds every machine and item retained again.
    std::this_thread::sleep_for(200ms);
    Subscriber later(broker_.port(), prefix_ + "/#");
    ASSERT_TRUE(later.wait_until(all_machines(this, "online"), 10000ms)) << collector_->err();
    EXPECT_TRUE(later.wait_until(
        [&](const std::vector<Received>& got) {
            // The first message on this topic decides, not the latest: a late reader must be told
            // "online" at once.
            for (const Received& r : got) {
                if (r.topic == prefix_ + "/collector/state") return r.payload == "online";
            }
            return false;
        },
        2000ms));
}

TEST_F(Collect, SigtermPublishesOfflineAndExitsWithinASecond) {
    Subscriber sub(broker_.port(), prefix_ + "/#");
    start_collector();
    ASSERT_TRUE(sub.wait_until(all_machines(this, "online"), 5000ms)) << collector_->err();
    const auto asked = Clock::now();
    collector_->signal(SIGTERM);
    EXPECT_EQ(collector_->wait(1000ms), 0) << collector_->err();
    EXPECT_LT(Clock::now() - asked, 1000ms);
    // The collector has already exited, so the machines' offline messages must have been sent
    // before that.
    EXPECT_TRUE(sub.wait_until(all_machines(this, "offline"), 1000ms));
    EXPECT_EQ(sub.latest(prefix_ + "/collector/state"), "offline");
}

// One session for all machines: its last will sets the collector's state
// offline, which voids every machine state that it published.
TEST_F(Collect, KilledCollectorsStateGoesOfflineByItsLastWill) {
    Subscriber sub(broker_.port(), prefix_ + "/#");
    start_collector();
    ASSERT_TRUE(sub.wait_until(all_machines(this, "online"), 5000ms)) << collector_->err();
    collector_->kill();
    // Only the collector's own topic is checked, since an MQTT session has one will and that will
    // has one topic.
    EXPECT_TRUE(sub.wait_until(
        [&](const std::vector<Received>& got) { return latest_in(got, prefix_ + "/collector/state") == "offline"; },
        2000ms));
}

// ---- without a broker ----------------------------------------------------------

TEST(CollectStdout, EmbeddedControllerPrintsChangingValuesAndStopsOnSigint) {
    Process p({OLMIX_COMMAND, "collect", "--link", "sim", "--interval", "50"});
    // Waits for three lines of positions, which the count of distinct ones below relies on.
    ASSERT_TRUE(p.printed("\"item\":\"positions\"", 3, 5000ms)) << p.err();
    const auto asked = Clock::now();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(1000ms), 0) << p.err();
    EXPECT_LT(Clock::now() - asked, 1000ms);

    std::set<std::string> positions;
    std::string line, last;
    std::istringstream out(p.out());
    while (std::getline(out, line)) {
        // rfind() from position 0 can only match at the start, so this tests for a prefix.
        EXPECT_EQ(line.rfind("{\"machine\":\"sim\",\"item\":\"", 0), 0u) << line;
        EXPECT_NE(line.find(",\"timestamp\":\"20"), std::string::npos) << line;
        // Cut before the timestamp, which would make even repeated values look different.
        if (line.find("\"item\":\"positions\"") != std::string::npos)
            positions.insert(line.substr(0, line.find(",\"timestamp\"")));
        last = line;
    }
    EXPECT_GE(positions.size(), 3u) << "printed only when changed, so every line differs";
    // The offline line has to be the very last, behind every value, so that a reader of the output
    // sees where it ends.
    EXPECT_EQ(last.rfind("{\"machine\":\"sim\",\"item\":\"state\",\"value\":\"offline\"", 0), 0u) << last;
}

// The command's one parser reads collect's options as it reads every other:
// before or after `collect`, as --name value or --name=value. The machine's
// name shows that --link was taken, the count of polls that --interval was
// (at the default 1000 ms the run sees one or two).
TEST(CollectStdout, OptionsAreTakenInEveryFormTheHelpGives) {
    const std::vector<std::vector<std::string>> forms = {
        {"collect", "--link", "sim:2", "--interval", "50"},
        {"--link", "sim:2", "collect", "--interval=50"},
        {"--link=sim:2", "--interval", "50", "collect"},
    };
    for (const std::vector<std::string>& form : forms) {
        std::vector<std::string> argv{OLMIX_COMMAND};
        argv.insert(argv.end(), form.begin(), form.end());
        Process p(argv);
        EXPECT_TRUE(p.printed("{\"machine\":\"sim-2\",\"item\":\"positions\"", 1, 5000ms)) << form[0] << p.err();
        // 600 ms at an interval of 50 ms leaves time for about 12 polls. The limit of 5 below lies
        // between that and the one or two of the default interval.
        std::this_thread::sleep_for(600ms);
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(2000ms), 0) << p.err();
        std::smatch polls;
        // The match keeps iterators into the searched string, so the text needs a name that lives
        // as long as `polls`.
        const std::string err = p.err();
        ASSERT_TRUE(std::regex_search(err, polls, std::regex("1 machines, ([0-9]+) polls"))) << err;
        EXPECT_GE(std::stoi(polls[1]), 5) << form[0] << ": " << err;
    }
}

TEST(CollectStdout, RefusedCommandLinesExitTwoAndSayWhy) {
    // No shop.toml is created here: the options have to be refused for their combination before
    // the file is complained about.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--link", "sim:1000", "collect"},
         "--link: bad link address 'sim:1000': not sim, sim:N (N 0 to 999), tcp:HOST:PORT or tls:HOST:PORT"},
        {{"collect", "--config", "shop.toml", "--interval", "100"},
         "--link and --interval are for collecting without --config"},
        {{"--link=sim", "collect", "--config=shop.toml"}, "--link and --interval are for collecting without --config"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{OLMIX_COMMAND};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        EXPECT_EQ(p.wait(5000ms), 2) << c.message;
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
        EXPECT_EQ(p.out(), "");
    }
}

TEST(CollectStdout, RefusedConfigurationExitsTwoWithFileLineAndReasonOnOneLine) {
    char dir[] = "/tmp/olmix-collect-bad-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    // Puts the link on the third line, which is the line that the messages for link.toml and
    // newline.toml name.
    const std::string machine = "[[machine]]\nname = \"a\"\nlink = ";
    std::ofstream(d + "/link.toml") << machine << "\"serial:1\"\n";
    // The file holds a backslash and an n, which TOML turns into a line end. The message must show
    // it escaped again, or it would break into two lines.
    std::ofstream(d + "/newline.toml") << machine << "\"serial\\n1\"\n";  // TOML's \n: a line end
    std::ofstream(d + "/mqtt.toml") << "[mqtt]\nusername = \"u\"\n\n" << machine << "\"sim\"\n";
    ASSERT_EQ(::mkfifo((d + "/fifo.toml").c_str(), 0600), 0);  // no writer ever opens it
    std::ofstream(d + "/large.toml") << machine << "\"sim\"\n";
    // Makes the file one byte larger than 16 MiB, 16777217 bytes, without writing them; the file
    // system supplies zeros.
    ASSERT_EQ(::truncate((d + "/large.toml").c_str(), (off_t{16} << 20) + 1), 0);
    const std::pair<std::string, std::string> kCases[] = {
        {d + "/link.toml", ":3: machine 'a': bad link address 'serial:1'"},
        {d + "/newline.toml", ":3: machine 'a': bad link address 'serial\\n1'"},
        {d + "/mqtt.toml", ":1: [mqtt] has no url, and no --mqtt was given"},
        {d + "/fifo.toml", ":0: not a regular file"},
        {"/dev/zero", ":0: not a regular file"},
        {d + "/large.toml", ":0: larger than 16 MiB"},
    };
    for (const auto& [path, reason] : kCases) {
        Process p({OLMIX_COMMAND, "collect", "--config", path});
        EXPECT_EQ(p.wait(3000ms), 2) << path;
        // Ends a process that did not exit in time, so that the other cases can still run.
        p.kill();
        const std::string err = p.err();
        EXPECT_TRUE(err.starts_with("olmix collect: " + path + reason)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(p.out(), "");
    }
    std::system(("rm -rf " + d).c_str());
}

TEST(CollectStdout, LinksLogLineQuotesARefusedTimeOutOnOneLine) {
    ::setenv("OLMIX_LINK_TIMEOUT_MS", "5\nX\x1b[2J", 1);
    // Started between setting and removing the variable, so that later tests do not inherit it.
    Process p({OLMIX_COMMAND, "collect", "--link", "sim", "--interval", "50"});
    ::unsetenv("OLMIX_LINK_TIMEOUT_MS");
    ASSERT_TRUE(p.printed("\"item\":\"spindle\"", 1, 5000ms)) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(1000ms), 0);
    std::istringstream err(p.err());
    bool whole = false;
    for (std::string line; std::getline(err, line);) {
        // Whole lines are compared: if the variable's line end were printed raw, the message would
        // be split and no line would match.
        whole = whole || line ==
                             "olmixlink: OLMIX_LINK_TIMEOUT_MS: '5\\nX\\x1b[2J' is no time-out: decimal milliseconds "
                             "from 1 to 3600000; ignored, the time-out is 3000 ms";
    }
    EXPECT_TRUE(whole) << p.err();
}

// ---- a broker that wants a user name and password --------------------------------

TEST(CollectCredentials, UserFromTheFileAndPasswordFromTheEnvironment) {
    char dir[] = "/tmp/olmix-collect-users-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string users = std::string(dir) + "/users", config = std::string(dir) + "/shop.toml";
    // The first call creates the password file with its -c; the second has to do without it, or it
    // would replace the file and lose the first user.
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + users +
                           " collector s3cret >/dev/null && "
                           "mosquitto_passwd -b " +
                           users + " reader r3ad >/dev/null")
                              .c_str()),
              0);
    Broker broker(free_ports(), "allow_anonymous false\npassword_file " + users + "\n");
    Controllers controller(free_ports(), 1);
    std::ofstream(config) << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << broker.port()
                          << "/auth\"\nusername = \"collector\"\n\n[[machine]]\nname = \"m0\"\nlink = \""
                          << controller.address(0) << "\"\ninterval_ms = 100\nread = [\"spindle\"]\n";
    // Has a user of its own, so it can listen even while the collector is being refused.
    Subscriber sub(broker.port(), "auth/#", "reader", "r3ad");

    ::setenv("OLMIX_MQTT_PASSWORD", "wrong", 1);
    Process refused({OLMIX_COMMAND, "collect", "--config", config});
    // That nothing arrives cannot be waited for, so this is a fixed time in which a wrongly
    // accepted session would have published.
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(refused.err().find("refused the session: Connection Refused: not authorised"), std::string::npos)
        << refused.err();
    EXPECT_TRUE(sub.all().empty()) << "nothing published without the right password";
    refused.signal(SIGTERM);
    // Unlike a run whose values reached the broker, which exits 0 on the same signal, this one
    // reports the failure by its exit status.
    EXPECT_EQ(refused.wait(1500ms), 3) << "nothing it polled was delivered";
    EXPECT_NE(refused.err().find("error: 1 machines, "), std::string::npos) << refused.err();

    ::setenv("OLMIX_MQTT_PASSWORD", "s3cret", 1);
    Process collector({OLMIX_COMMAND, "collect", "--config", config});
    ::unsetenv("OLMIX_MQTT_PASSWORD");
    EXPECT_TRUE(sub.wait_until(
        [](const std::vector<Received>& got) {
            // Asks for a value as well as the state, so that a session which only announces the
            // machine is not enough.
            return latest_in(got, "auth/m0/state") == "online" && !latest_in(got, "auth/m0/spindle").empty();
        },
        5000ms))
        << collector.err();
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait(1500ms), 0);
    std::system(("rm -rf " + std::string(dir)).c_str());
}
