// SPDX-License-Identifier: MIT
// The collector's configuration: what a good file gives, and every file
// that is refused at start, with its line and reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "olmix-cli/collect/config.h"

using namespace olmix::collect;

namespace {

constexpr char kGood[] = R"(name = "hall1-a"
snapshot_interval_ms = 5000
stats_interval_ms = 2000
threads = 3
backlog_bytes = 100000

[mqtt]
url = ["mqtt://127.0.0.1:1883/plant/hall1", "mqtt://[::1]:1884/plant/hall1"]
username = "collector"
password = "secret"

[[machine]]
name = "mill1"
link = "tcp:127.0.0.1:47800"
interval_ms = 100
read = ["status"]
e_parameters = ["3.7", "9.0"]
l_variables = [0, 1]

[[machine]]
name = "lathe2"
link = "sim:2"
read = ["spindle", "positions"]
)";

}  // namespace

TEST(CollectorConfig, GoodFileGivesMachinesReadsAndBroker) {
    // The text is parsed from memory; the second argument is only the name that messages would
    // carry.
    const Config c = parse_config(kGood, "shop.toml");
    EXPECT_EQ(c.name, "hall1-a");
    EXPECT_EQ(c.snapshotIntervalMs, 5000u);
    EXPECT_EQ(c.statsIntervalMs, 2000u);
    EXPECT_EQ(c.threads, 3u);
    EXPECT_EQ(c.backlogBytes, 100000u);
    ASSERT_TRUE(c.mqtt);
    // Both brokers have the prefix plant/hall1, as a list must: brokers with different prefixes
    // are refused below.
    EXPECT_EQ(c.mqtt->urls,
              (std::vector<std::string>{"mqtt://127.0.0.1:1883/plant/hall1", "mqtt://[::1]:1884/plant/hall1"}));
    EXPECT_EQ(c.mqtt->username, "collector");
    EXPECT_EQ(c.mqtt->password, "secret");
    ASSERT_EQ(c.machines.size(), 2u);

    const Machine& mill = c.machines[0];
    EXPECT_EQ(mill.name, "mill1");
    EXPECT_EQ(mill.link, "tcp:127.0.0.1:47800");
    EXPECT_EQ(mill.intervalMs, 100u);
    // The file gives no timeout_ms, so the value follows the machine's interval of 100 ms.
    EXPECT_EQ(mill.timeoutMs, 100u) << "the link gives up within one interval";
    std::vector<std::string> items;
    for (const Read& r : mill.reads) items.push_back(r.item);
    // The order is part of the check: first the "status" set in its own order, then the E
    // parameters, then the L variables.
    EXPECT_EQ(items, (std::vector<std::string>{"name", "positions", "spindle", "currentBlock", "gFunctions",
                                               "mFunctions", "E3.7", "E9.0", "L0", "L1"}));
    // Index 7 is E9.0: the six items of "status" take 0 to 5 and E3.7 takes 6. The two numbers are
    // the parts before and behind the point.
    EXPECT_EQ(mill.reads[7].ref1, 9);
    EXPECT_EQ(mill.reads[7].ref2, 0);

    const Machine& lathe = c.machines[1];
    EXPECT_EQ(lathe.intervalMs, 1000u);
    ASSERT_EQ(lathe.reads.size(), 2u);
    // Named reads keep the order in which the file lists them, here spindle before positions.
    EXPECT_EQ(lathe.reads[0].kind, ReadKind::Spindle);
    EXPECT_EQ(lathe.reads[1].kind, ReadKind::Positions);
}

TEST(CollectorConfig, BrokerUrls) {
    // The slash at the end is dropped, so that joining a machine's name to the prefix gives no
    // empty topic level.
    const BrokerUrl plain = parse_broker_url("mqtt://127.0.0.1:1884/plant/hall1/");
    EXPECT_EQ(plain.host, "127.0.0.1");
    EXPECT_EQ(plain.port, 1884);
    EXPECT_EQ(plain.prefix, "plant/hall1");
    EXPECT_FALSE(plain.tls);
    // With neither port nor path, mqtts takes port 8883 and the prefix "olmix". The brackets mark
    // an IPv6 address and are not part of the host.
    const BrokerUrl tls = parse_broker_url("mqtts://[::1]");
    EXPECT_EQ(tls.host, "::1");
    EXPECT_EQ(tls.port, 8883);
    EXPECT_EQ(tls.prefix, "olmix");
    EXPECT_TRUE(tls.tls);
    // The first ones fail for their scheme, a missing host, ports outside 1 to 65535, a wildcard,
    // an empty topic level and an open bracket. One literal is split before its b because a
    // hexadecimal escape in C++ takes every hexadecimal digit that follows, and b is one.
    for (const char* bad : {"http://127.0.0.1/x", "mqtt://:1883/x", "mqtt://127.0.0.1:0/x", "mqtt://127.0.0.1:99999/x",
                            "mqtt://127.0.0.1/a/+/b", "mqtt://127.0.0.1/a//b", "mqtt://[::1/x",
                            // topics that MQTT refuses or that break log lines, hosts that no name has
                            "mqtt://127.0.0.1/plant/\xe9", "mqtt://127.0.0.1/a\x01b", "mqtt://127.0.0.1/a\nb",
                            "mqtt://127.0.0.1/a\xc2\x85"
                            "b",
                            "mqtt://a b/x", "mqtt://h\n/x"}) {
        EXPECT_THROW(parse_broker_url(bad), std::invalid_argument) << bad;
    }
}

// `what` also becomes the name of the test, so it must still be unique after its punctuation is
// replaced by underscores. Lines count from 1.
struct Refusal {
    const char* what;
    const char* text;
    int line;
    const char* reason;  // a part of the message
};

class CollectorConfigRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(CollectorConfigRefusal, NamesFileLineAndReason) {
    const Refusal& r = GetParam();
    try {
        parse_config(r.text, "shop.toml");
        // Reached only if the text was accepted. An exception of another type is not caught below
        // and fails the test as well.
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        const std::string message = e.what();
        const std::string where = "shop.toml:" + std::to_string(r.line) + ": ";
        // The message must begin with the place, as in "shop.toml:4: ", while the reason may stand
        // anywhere behind it.
        EXPECT_EQ(message.rfind(where, 0), 0u) << message;
        EXPECT_NE(message.find(r.reason), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CollectorConfigRefusal,
    testing::Values(
        Refusal{"malformed", "[[machine]]\nname = \"a\nlink = \"sim\"\n", 2, "string"},
        Refusal{"unknown top-level key", "speed = 3\n[[machine]]\nname = \"a\"\nlink = \"sim\"\n", 1,
                "unknown key 'speed'"},
        Refusal{"unknown machine key", "[[machine]]\nname = \"a\"\nlink = \"sim\"\nintervall_ms = 5\n", 4,
                "unknown key 'intervall_ms'"},
        Refusal{"unknown mqtt key", "[mqtt]\nurl = \"mqtt://127.0.0.1/p\"\nport = 1\n", 3, "unknown key 'port'"},
        Refusal{"unknown read", "[[machine]]\nname = \"a\"\nlink = \"sim\"\nread = [\"status\", \"temperature\"]\n", 4,
                "unknown read 'temperature' (status, name, positions, spindle, currentBlock, gFunctions, mFunctions)"},
        Refusal{"bad E parameter", "[[machine]]\nname = \"a\"\nlink = \"sim\"\ne_parameters = [\"3\"]\n", 4,
                "E parameter '3'"},
        Refusal{"duplicate name",
                "[[machine]]\nname = \"mill\"\nlink = \"sim:1\"\n\n[[machine]]\nname = \"mill\"\nlink = \"sim:2\"\n", 6,
                "duplicate machine name 'mill' (first on line 2)"},
        Refusal{"read twice", "[[machine]]\nname = \"a\"\nlink = \"sim\"\nread = [\"status\", \"spindle\"]\n", 4,
                "reads spindle twice"},
        Refusal{"bad address", "[[machine]]\nname = \"a\"\nlink = \"tcp:127.0.0.1\"\n", 3, "bad link address"},
        Refusal{"bad port", "[[machine]]\nname = \"a\"\nlink = \"tcp:127.0.0.1:70000\"\n", 3, "bad link address"},
        Refusal{"controller number over the limit", "[[machine]]\nname = \"a\"\nlink = \"sim:1000\"\n", 3,
                "bad link address 'sim:1000': not sim, sim:N (N 0 to 999), tcp:HOST:PORT or tls:HOST:PORT (PORT 1 to "
                "65535"},
        Refusal{"time-out over the link's limit", "[[machine]]\nname = \"a\"\nlink = \"sim\"\ntimeout_ms = 3600001\n",
                4, "timeout_ms must be from 1 to 3600000, not 3600001"},
        Refusal{"no link", "[[machine]]\nname = \"a\"\n", 1, "has no link"},
        Refusal{"name not a topic level", "[[machine]]\nname = \"hall/1\"\nlink = \"sim\"\n", 2, "machine name"},
        Refusal{"reserved name", "[[machine]]\nname = \"collector\"\nlink = \"sim\"\n", 2, "collector's own"},
        Refusal{"interval too short", "[[machine]]\nname = \"a\"\nlink = \"sim\"\ninterval_ms = 5\n", 4,
                "interval_ms must be from 10"},
        Refusal{"interval not a number", "[[machine]]\nname = \"a\"\nlink = \"sim\"\ninterval_ms = \"fast\"\n", 4,
                "whole number"},
        Refusal{"bad broker url", "[mqtt]\nurl = \"tcp://127.0.0.1\"\n[[machine]]\nname = \"a\"\nlink = \"sim\"\n", 2,
                "bad broker url"},
        Refusal{"no machine", "backlog_bytes = 100000\n", 1, "no machine"},
        Refusal{"brokers of two prefixes",
                "[mqtt]\nurl = [\"mqtt://127.0.0.1/a\", \"mqtt://127.0.0.2/b\"]\n[[machine]]\nname = \"a\"\nlink = "
                "\"sim\"\n",
                2, "differ in their prefix"},
        Refusal{"no broker in the list", "[mqtt]\nurl = []\n[[machine]]\nname = \"a\"\nlink = \"sim\"\n", 2,
                "at least one broker"},
        Refusal{"collector name not a topic level", "name = \"a/b\"\n[[machine]]\nname = \"a\"\nlink = \"sim\"\n", 1,
                "collector name 'a/b'"},
        Refusal{"backlog under 64 KiB", "backlog_bytes = 100\n[[machine]]\nname = \"a\"\nlink = \"sim\"\n", 1,
                "backlog_bytes must be from 65536"},
        Refusal{"no threads", "threads = 0\n[[machine]]\nname = \"a\"\nlink = \"sim\"\n", 1,
                "threads must be from 1 to 256"},
        // Characters outside ASCII where the TOML reader cannot take them.
        Refusal{"non-ASCII outside strings and comments", "# caf\xc3\xa9\nbacklog = 10\n\xcb\x8b~\n", 3,
                "outside a string or comment"},
        Refusal{"non-ASCII in a literal string", "[mqtt]\nurl = \"mqtt://127.0.0.1/p\"\nusername = 'm\xc3\xbcller'\n",
                3, "'...' string"},
        Refusal{"not UTF-8", "backlog = 10\n# \xe9\n", 2, "not UTF-8"}),
    [](const testing::TestParamInfo<Refusal>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "unknown top-level key"
        // becomes unknown_top_level_key.
        std::string name = info.param.what;
        for (char& c : name) {
            // The cast is needed because isalnum() is undefined for negative values, which a plain
            // char can have.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The TOML reader misreads characters outside ASCII behind a line-ending
// backslash and elsewhere (its behaviour undefined); it is given the same
// strings in ASCII alone.
TEST(CollectorConfig, TextsOutsideAsciiReadAsWritten) {
    const Config c = parse_config(
        "# Fr\xc3\xa4sen, Halle 1\n[mqtt]\nurl = \"mqtt://127.0.0.1/halle\xc3\xa9/\xf0\x9f\x94\xa7\"\n"
        "username = \"\"\"\\\n    \xc3\xa4\\u00e4\\\\\"\"\"\n"
        "[[machine]] # \xcb\x8b\nname = \"m\"\nlink = \"sim\"\n",
        "shop.toml");
    ASSERT_TRUE(c.mqtt);
    ASSERT_EQ(c.mqtt->urls.size(), 1u);
    EXPECT_EQ(c.mqtt->urls[0], "mqtt://127.0.0.1/halle\xc3\xa9/\xf0\x9f\x94\xa7");
    EXPECT_EQ(c.mqtt->username, "\xc3\xa4\xc3\xa4\\");
    ASSERT_EQ(c.machines.size(), 1u);
}

// The sample that is installed beside the program is a file it takes.
TEST(CollectorConfig, TheInstalledSampleIsTaken) {
    // Goes through load_config() and so reads a real file. Whoever changes the sample's name or
    // its number of machines has to change the values here too.
    const Config c = load_config(OLMIX_SAMPLE_CONFIG);
    EXPECT_EQ(c.name, "hall1");
    ASSERT_TRUE(c.mqtt);
    EXPECT_EQ(c.machines.size(), 2u);
}

// The largest controller number and time-out that the link takes are taken.
TEST(CollectorConfig, TheLinksLimitsAreTaken) {
    // The other side of both limits is in the table of refusals: sim:1000 and 3600001 are the
    // first values not taken.
    const Config c = parse_config("[[machine]]\nname = \"a\"\nlink = \"sim:999\"\ntimeout_ms = 3600000\n", "shop.toml");
    ASSERT_EQ(c.machines.size(), 1u);
    EXPECT_EQ(c.machines[0].link, "sim:999");
    EXPECT_EQ(c.machines[0].timeoutMs, 3600000u);
}

TEST(CollectorConfig, UnreadableFileIsRefusedWithItsName) {
    EXPECT_THROW(
        {
            try {
                load_config("/nonexistent/shop.toml");
            } catch (const ConfigError& e) {
                EXPECT_STREQ(e.what(), "/nonexistent/shop.toml:0: cannot read the file");
                throw;
            }
        },
        ConfigError);
}

// N collectors given the same file and --shard 1/N .. N/N cover every
// machine exactly once, and the same machines in every run.
TEST(CollectorShards, EveryMachineFallsToExactlyOnePart) {
    for (const uint32_t n : {1u, 2u, 3u, 7u}) {
        std::vector<int> parts(n, 0);
        for (int m = 0; m < 1000; ++m) {
            // Counts how many of the n parts claim this machine. 0 would leave it unread and 2
            // would have it polled twice, so only 1 is right.
            int owners = 0;
            for (uint32_t k = 1; k <= n; ++k) {
                if (in_shard(std::string("m").append(std::to_string(m)), Shard{k, n})) {
                    ++owners;
                    ++parts[k - 1];
                }
            }
            ASSERT_EQ(owners, 1) << "m" << m << " in " << n << " parts";
        }
        // Each part must hold more than half of an even share: for 7 parts that is 1000 / 7 = 142,
        // halved to 71. The cast keeps the division and the comparison signed.
        for (const int p : parts) EXPECT_GT(p, 1000 / static_cast<int>(n) / 2) << "parts of about equal size";
    }
}

TEST(CollectorShards, ShardTextIsKOfN) {
    const Shard s = parse_shard("2/3");
    EXPECT_EQ(s.k, 2u);
    EXPECT_EQ(s.n, 3u);
    // k runs from 1 to n, so 0/2 and 3/2 are refused, as are a part count of 0, one of 1001, a
    // third number and a leading space.
    for (const char* bad : {"", "2", "0/2", "3/2", "1/0", "a/b", "1/2/3", "1/1001", " 1/2"}) {
        EXPECT_THROW(parse_shard(bad), std::invalid_argument) << bad;
    }
}

TEST(CollectorConfig, LinkWithoutFileIsOneMachineReadingTheStatusSet) {
    const Config c = config_for_link("sim:3", 250);
    ASSERT_EQ(c.machines.size(), 1u);
    // The machine's name is made from the address, with the colon turned into a hyphen.
    EXPECT_EQ(c.machines[0].name, "sim-3");
    EXPECT_EQ(c.machines[0].link, "sim:3");
    EXPECT_EQ(c.machines[0].intervalMs, 250u);
    // Compared with the set itself and not with a number, so the test still holds when "status"
    // gains an item.
    EXPECT_EQ(c.machines[0].reads.size(), named_set("status").size());
    EXPECT_FALSE(c.mqtt);
    // A bad address given without a file raises the same type of error as one in a file, so a
    // caller can handle both alike.
    EXPECT_THROW(config_for_link("serial:1", 250), ConfigError);
}
