// SPDX-License-Identifier: MIT
// Broker fail-over: three nats-server nodes on loopback, clustered by their
// routes, with JetStream (which their MQTT support keeps its sessions and
// retained messages in, on all three nodes) and an MQTT listener each. The
// collector is given all three; when the node it is connected to is killed
// it moves to another, and what the cluster had acknowledged stays retained.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "live_parts.h"

namespace {

bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Nodes n0..n2: client port base+i, route port base+3+i, MQTT port base+6+i.
class NatsCluster {
public:
    explicit NatsCluster(int base) : base_(base) {
        char dir[] = "/tmp/olmix-nats-XXXXXX";
        dir_ = ::mkdtemp(dir);
        std::string routes;
        for (int i = 0; i < 3; ++i)
            routes += (i ? ", " : "") + std::string("nats-route://127.0.0.1:") + std::to_string(base + 3 + i);
        for (int i = 0; i < 3; ++i) {
            const std::string conf = dir_ + "/n" + std::to_string(i) + ".conf";
            std::ofstream(conf) << "server_name: n" << i << "\nlisten: 127.0.0.1:" << base + i
                                << "\njetstream { store_dir: \"" << dir_ << "/s" << i
                                << "\" }\ncluster { name: olmix, listen: 127.0.0.1:" << base + 3 + i << ", routes: ["
                                << routes << "] }\nmqtt { listen: 127.0.0.1:" << mqtt_port(i)
                                << ", stream_replicas: 3 }\n";
            nodes_.push_back(std::make_unique<Process>(std::vector<std::string>{NATS_SERVER, "-c", conf}));
        }
    }
    ~NatsCluster() {
        nodes_.clear();
        std::system(("rm -rf " + dir_).c_str());
    }
    int mqtt_port(int i) const { return base_ + 6 + i; }
    std::string url(int i) const { return "mqtt://127.0.0.1:" + std::to_string(mqtt_port(i)) + "/plant"; }
    // Every MQTT listener up and the cluster able to keep a retained message.
    bool ready(std::chrono::milliseconds limit) {
        const auto by = Clock::now() + limit;
        for (int i = 0; i < 3; ++i) {
            while (!listening(mqtt_port(i)) && Clock::now() < by) std::this_thread::sleep_for(50ms);
        }
        while (Clock::now() < by) {
            Subscriber probe(mqtt_port(2), "ready/#");
            mosquitto_probe(mqtt_port(0));
            if (probe.wait_until([](const std::vector<Received>& got) { return !got.empty(); }, 1000ms)) return true;
        }
        return false;
    }
    void kill(int i) { nodes_[static_cast<size_t>(i)]->kill(); }
    std::string log(int i) const {
        return nodes_[static_cast<size_t>(i)]->err() + nodes_[static_cast<size_t>(i)]->out();
    }

private:
    static void mosquitto_probe(int port) {
        std::system(
            ("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -r -t ready/x -m 1 2>/dev/null").c_str());
    }
    int base_;
    std::string dir_;
    std::vector<std::unique_ptr<Process>> nodes_;
};

}  // namespace

TEST(BrokerFailover, KilledNodeTheCollectorIsOnLosesNothingItHadAcknowledged) {
    constexpr int kMachines = 5;
    NatsCluster cluster(free_ports(9));
    ASSERT_TRUE(cluster.ready(60000ms)) << cluster.log(0);
    Controllers sims(0, kMachines);
    char path[] = "/tmp/olmix-failover-XXXXXX";
    ::close(::mkstemp(path));
    {
        std::ofstream f(path);
        f << "name = \"hall\"\nstats_interval_ms = 1000\n[mqtt]\nurl = [\"" << cluster.url(0) << "\", \""
          << cluster.url(1) << "\", \"" << cluster.url(2) << "\"]\n";
        for (int m = 0; m < kMachines; ++m) {
            f << "\n[[machine]]\nname = \"m" << m << "\"\nlink = \"" << sims.address(m)
              << "\"\ninterval_ms = 100\nread = [\"spindle\", \"name\"]\n";
        }
    }
    const auto all_there = [](const std::vector<Received>& got) {
        for (int m = 0; m < kMachines; ++m) {
            const std::string t = "plant/m" + std::to_string(m) + "/";
            if (latest_in(got, t + "state") != "online" || latest_in(got, t + "name").empty()) return false;
        }
        return latest_in(got, "plant/collector/hall/state") == "online";
    };
    // A reader's own subscription may be lost while the cluster elects
    // leaders: it subscribes again until the cluster serves it.
    const auto reader_finds_all = [&](std::chrono::seconds limit) {
        for (const auto by = Clock::now() + limit; Clock::now() < by;) {
            Subscriber reader(cluster.mqtt_port(2), "plant/#");
            if (reader.wait_until(all_there, 5000ms)) return true;
        }
        return false;
    };
    Process collector({OLMIX_COMMAND, "collect", "--config", path});
    ASSERT_TRUE(reader_finds_all(60s)) << collector.err();

    // The collector is on node 0, the first of its list.
    cluster.kill(0);
    const auto killed = Clock::now();
    // On another node: a session begun after the loss.
    const auto moved = [&] {
        const std::string err = collector.err();
        const size_t lost = err.find("lost the broker 127.0.0.1:" + std::to_string(cluster.mqtt_port(0)));
        return lost != std::string::npos && err.find("connected to the broker", lost) != std::string::npos;
    };
    // The bounds are for a loaded machine, where the cluster's elections
    // after a lost node have taken more than 40 s.
    while (!moved() && Clock::now() - killed < 90s) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(moved()) << "the cluster elects new leaders for what its MQTT keeps first: " << collector.err();
    // A reader that comes after the move finds every machine's retained
    // state and the name, read once and unchanged since: kept by the cluster.
    EXPECT_TRUE(reader_finds_all(90s)) << collector.err();
    collector.signal(SIGTERM);
    EXPECT_GE(collector.wait(2000ms), 0) << collector.err();
    ::unlink(path);
}
