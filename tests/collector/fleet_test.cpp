// SPDX-License-Identifier: MIT
// `olmix collect` at fleet scale, against real parts on loopback: many
// controllers from several olmix-sim processes, collectors sharing one file
// by shards, and a broker that is not there at start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "live_parts.h"

namespace {

std::string temp_path(const char* what) {
    std::string path = std::string("/tmp/olmix-fleet-") + what + "-XXXXXX";
    ::close(::mkstemp(path.data()));
    return path;
}

// A configuration of machines m0.. on the controllers of `sims`, each
// reading its spindle at `intervalMs`.
std::string fleet_config(const std::vector<const Controllers*>& sims, const std::vector<int>& counts, int brokerPort,
                         const std::string& prefix, int intervalMs, const std::string& head = "") {
    std::ostringstream f;
    f << head << "stats_interval_ms = 1000\n\n[mqtt]\nurl = \"mqtt://127.0.0.1:" << brokerPort << "/" << prefix
      << "\"\n";
    int m = 0;
    for (size_t s = 0; s < sims.size(); ++s) {
        for (int i = 0; i < counts[s]; ++i, ++m) {
            f << "\n[[machine]]\nname = \"m" << m << "\"\nlink = \"" << sims[s]->address(i)
              << "\"\ninterval_ms = " << intervalMs << "\nread = [\"spindle\"]\n";
        }
    }
    const std::string path = temp_path("config");
    std::ofstream(path) << f.str();
    return path;
}

// The machines whose state topic last said `state`, and whose spindle came
// when `state` is online.
std::set<std::string> machines_in(const std::vector<Received>& got, const std::string& prefix,
                                  const std::string& state) {
    std::map<std::string, std::string> states;
    std::set<std::string> spindles;
    for (const Received& r : got) {
        if (r.topic.rfind(prefix + "/m", 0) != 0) continue;
        const size_t slash = r.topic.find('/', prefix.size() + 1);
        const std::string machine = r.topic.substr(prefix.size() + 1, slash - prefix.size() - 1);
        const std::string item = r.topic.substr(slash + 1);
        if (item == "state") states[machine] = r.payload;
        if (item == "spindle") spindles.insert(machine);
    }
    std::set<std::string> in;
    for (const auto& [machine, s] : states) {
        if (s == state && (state != "online" || spindles.count(machine))) in.insert(machine);
    }
    return in;
}

size_t entries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The machine names that a stats payload lists.
std::set<std::string> machines_of_stats(const std::string& stats) {
    std::set<std::string> names;
    for (size_t at = stats.find("\"m"); at != std::string::npos; at = stats.find("\"m", at + 1)) {
        const size_t end = stats.find('"', at + 1);
        if (stats.compare(end, 3, "\":{") == 0) names.insert(stats.substr(at + 1, end - at - 1));
    }
    names.erase("machines");
    return names;
}

}  // namespace

// 1,500 controllers from two olmix-sim processes, one collector on two
// threads: a subscriber sees every one of them, and the collector holds a
// thread count fixed by --threads and one descriptor per machine, not a
// thread and broker connection per machine.
TEST(Fleet, EveryOneOf1500ControllersIsSeenOnFixedThreadsAndOneDescriptorEach) {
    constexpr int kPerSim = 750;
    Broker broker(free_ports());
    Controllers a(0, kPerSim), b(0, kPerSim);
    const std::string prefix = "fleet" + std::to_string(getpid());
    const std::string config = fleet_config({&a, &b}, {kPerSim, kPerSim}, broker.port(), prefix, 1000);
    Subscriber sub(broker.port(), prefix + "/#");
    Process collector({OLMIX_COMMAND, "collect", "--config", config, "--threads", "2"});
    const auto all_online = [&](const std::vector<Received>& got) {
        return machines_in(got, prefix, "online").size() == 2 * kPerSim;
    };
    EXPECT_TRUE(sub.wait_until(all_online, 30000ms)) << machines_in(sub.all(), prefix, "online").size() << " online\n"
                                                     << sub.latest(prefix + "/collector/stats").substr(0, 2000) << "\n"
                                                     << collector.err();

    const std::string proc = "/proc/" + std::to_string(collector.pid());
    EXPECT_LE(entries(proc + "/task"), 2u + 2u) << "two pollers, the main thread and the broker's";
    EXPECT_LE(entries(proc + "/fd"), 2u * kPerSim + 16u);

    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait(2000ms), 0) << collector.err();
    EXPECT_TRUE(sub.wait_until(
        [&](const std::vector<Received>& got) { return machines_in(got, prefix, "offline").size() == 2 * kPerSim; },
        3000ms))
        << "a clean stop publishes every machine offline";
    ::unlink(config.c_str());
}

// Two collectors on one file, --shard 1/2 and 2/2: every machine is polled
// by exactly one, each has topics of its own, and stopping one marks only
// its own state and its own machines offline.
TEST(Fleet, TwoShardsCoverEveryMachineOnceAndStoppingOneTouchesOnlyItsOwn) {
    constexpr int kMachines = 40;
    Broker broker(free_ports());
    Controllers sims(0, kMachines);
    const std::string prefix = "shards" + std::to_string(getpid());
    const std::string config = fleet_config({&sims}, {kMachines}, broker.port(), prefix, 200);
    Subscriber sub(broker.port(), prefix + "/#");
    Process one({OLMIX_COMMAND, "collect", "--config", config, "--name", "one", "--shard", "1/2"});
    Process two({OLMIX_COMMAND, "collect", "--config", config, "--name", "two", "--shard", "2/2"});
    const std::string stats1 = prefix + "/collector/one/stats", stats2 = prefix + "/collector/two/stats";
    ASSERT_TRUE(sub.wait_until(
        [&](const std::vector<Received>& got) {
            return machines_in(got, prefix, "online").size() == kMachines && !latest_in(got, stats1).empty() &&
                   !latest_in(got, stats2).empty();
        },
        8000ms))
        << one.err() << two.err();
    const std::set<std::string> polled1 = machines_of_stats(sub.latest(stats1));
    const std::set<std::string> polled2 = machines_of_stats(sub.latest(stats2));
    EXPECT_FALSE(polled1.empty());
    EXPECT_FALSE(polled2.empty());
    std::set<std::string> both = polled1;
    both.insert(polled2.begin(), polled2.end());
    EXPECT_EQ(both.size(), size_t{kMachines}) << "every machine in one of them";
    EXPECT_EQ(polled1.size() + polled2.size(), size_t{kMachines}) << "none in both";
    EXPECT_EQ(sub.latest(prefix + "/collector/one/state"), "online");
    EXPECT_EQ(sub.latest(prefix + "/collector/two/state"), "online");

    one.signal(SIGTERM);
    EXPECT_EQ(one.wait(1500ms), 0) << one.err();
    EXPECT_TRUE(sub.wait_until(
        [&](const std::vector<Received>& got) { return machines_in(got, prefix, "offline") == polled1; }, 2000ms));
    EXPECT_EQ(sub.latest(prefix + "/collector/one/state"), "offline");
    EXPECT_EQ(sub.latest(prefix + "/collector/two/state"), "online");
    EXPECT_EQ(sub.latest(prefix + "/collector/state"), "") << "no unnamed collector topic";
    EXPECT_EQ(machines_in(sub.all(), prefix, "online"), polled2);
    two.signal(SIGTERM);
    EXPECT_EQ(two.wait(1500ms), 0);
    ::unlink(config.c_str());
}

// A broker that is not there at start: said at once, with the pause before
// the next attempt, and everything published once it comes up.
TEST(Fleet, UnreachableBrokerAtStartIsLoggedAtOnceAndPublishedOnceItComesUp) {
    constexpr int kMachines = 3;
    const int brokerPort = free_ports();
    Controllers sims(free_ports(kMachines), kMachines);
    const std::string prefix = "late" + std::to_string(getpid());
    const std::string config = fleet_config({&sims}, {kMachines}, brokerPort, prefix, 100);
    Process collector({OLMIX_COMMAND, "collect", "--config", config});
    const auto started = Clock::now();
    while (collector.err().find("no broker reachable") == std::string::npos && Clock::now() - started < 3s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(Clock::now() - started, 1s) << collector.err();
    EXPECT_NE(collector.err().find(" warning: broker 127.0.0.1:" + std::to_string(brokerPort) +
                                   ": cannot connect: Connection refused"),
              std::string::npos)
        << collector.err();
    EXPECT_NE(collector.err().find("; next attempt in 1 s"), std::string::npos) << collector.err();

    Broker broker(brokerPort);
    Subscriber sub(brokerPort, prefix + "/#");
    EXPECT_TRUE(sub.wait_until(
        [&](const std::vector<Received>& got) { return machines_in(got, prefix, "online").size() == kMachines; },
        5000ms))
        << collector.err();
    EXPECT_EQ(sub.latest(prefix + "/collector/state"), "online");
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait(1500ms), 0) << collector.err();
    ::unlink(config.c_str());
}

// A shard needs a name, so that shards never share collector topics; a
// shard that no machine falls to, or a bad one, is refused.
TEST(Fleet, ShardsAreRefusedWithoutANameOrWhenNoMachineFallsToThem) {
    const std::string config = temp_path("one");
    std::ofstream(config) << "[[machine]]\nname = \"m0\"\nlink = \"sim\"\n";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--shard", "1/2"}, "give this collector a name"},
        {{"--shard", "3/2", "--name", "a"}, "--shard: '3/2': expected K/N"},
        {{"--name", "a/b"}, "--name: 'a/b' may hold only"},
        {{"--shard", "1/2", "--name", "a"}, ""},
        {{"--shard", "2/2", "--name", "a"}, ""},
    };
    int empty = 0;
    for (const Case& c : cases) {
        std::vector<std::string> argv{OLMIX_COMMAND, "collect", "--config", config, "--check"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        const int status = p.wait(5000ms);
        if (*c.says != 0) {
            EXPECT_EQ(status, 2) << c.says;
            EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
        } else {
            // m0 falls to one of the two parts: that one checks it, the
            // other has no machine.
            EXPECT_TRUE(status == 0 || status == 2) << status;
            empty += status == 2 && p.err().find("no machine of the file falls to this part") != std::string::npos;
        }
    }
    EXPECT_EQ(empty, 1);
    ::unlink(config.c_str());
}

// --check reaches each machine and the broker once and says how each went.
TEST(Fleet, CheckReachesEachMachineAndTheBrokerOnce) {
    Broker broker(free_ports());
    Controllers sims(free_ports(2), 2);
    const int deadPort = free_ports();
    const std::string config = temp_path("check");
    std::ofstream(config) << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << broker.port()
                          << "/c\"\n\n[[machine]]\nname = \"up\"\nlink = \"" << sims.address(1)
                          << "\"\n\n[[machine]]\nname = \"down\"\nlink = \"tcp:127.0.0.1:" << deadPort << "\"\n";
    Process failing({OLMIX_COMMAND, "collect", "--config", config, "--check"});
    EXPECT_EQ(failing.wait(5000ms), 1) << failing.err();
    EXPECT_NE(failing.out().find("machine up (" + sims.address(1) + "): reached, 6 items\n"), std::string::npos)
        << failing.out();
    EXPECT_NE(failing.out().find("machine down (tcp:127.0.0.1:" + std::to_string(deadPort) + "): not reached: "),
              std::string::npos)
        << failing.out();
    EXPECT_NE(failing.out().find("broker mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/c: reached\n"),
              std::string::npos)
        << failing.out();
    EXPECT_NE(failing.out().find("1 of 2 machines reached, every broker reached\n"), std::string::npos)
        << failing.out();

    std::ofstream(config) << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << deadPort
                          << "/c\"\n\n[[machine]]\nname = \"up\"\nlink = \"" << sims.address(0) << "\"\n";
    Process noBroker({OLMIX_COMMAND, "collect", "--config", config, "--check"});
    EXPECT_EQ(noBroker.wait(5000ms), 1);
    EXPECT_NE(noBroker.out().find("1 of 1 machines reached, not every broker reached\n"), std::string::npos)
        << noBroker.out();
    ::unlink(config.c_str());
}

// Lines that cannot be written are counted, logged, and said by the exit
// status.
TEST(Fleet, StdoutThatCannotBeWrittenIsLoggedAndEndsWithStatusThree) {
    Process p({"/bin/sh", "-c", std::string("exec ") + OLMIX_COMMAND + " collect --link sim --interval 50 >/dev/full"});
    const auto started = Clock::now();
    while (p.err().find("cannot write to stdout") == std::string::npos && Clock::now() - started < 3s) {
        std::this_thread::sleep_for(10ms);
    }
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(1500ms), 3) << p.err();
    EXPECT_NE(p.err().find(" error: cannot write to stdout: "), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("; not everything polled was delivered"), std::string::npos) << p.err();
}
