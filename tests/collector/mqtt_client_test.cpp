// SPDX-License-Identifier: MIT
// The broker session's backlog: bounded in bytes while the broker is away,
// the oldest dropped and counted for the machine they were for, and on
// return the state first, the backlog in order, then the retained state
// that the backlog lost; messages MQTT cannot carry refused and counted.
#include <gtest/gtest.h>

#include <thread>

#include "live_parts.h"
#include "olmix-cli/collect/mqtt_client.h"

using namespace olmix::collect;

namespace {

Mqtt settings_for(int port) {
    Mqtt s;
    s.urls = {"mqtt://127.0.0.1:" + std::to_string(port) + "/t"};
    return s;
}

}  // namespace

TEST(MqttClient, BacklogKeepsTheNewestBytesWhileTheBrokerIsAwayThenRestoresRetainedState) {
    const int port = free_ports();
    // Room for 5 of the values below: 7 bytes of topic, 1 KiB of payload.
    const std::string big(1024, 'x');
    MqttClient client(settings_for(port), "backlog-test", "t/state", 5 * (7 + 1024 + 2) + 40, 3);
    client.publish("t/state", kOnline, 2);
    client.publish("t/other", "kept", 1);
    for (int i = 0; i < 20; ++i) client.publish("t/value", std::to_string(i % 10) + big, 0);
    const MqttClient::Counts away = client.counts();
    EXPECT_EQ(away.dropped[0], 15u) << "room for the newest five values";
    EXPECT_EQ(away.dropped[1] + away.dropped[2], 2u) << "the oldest went first: state and other";

    // The broker comes up before the client's next attempt (after 1 s).
    Broker broker(port);
    Subscriber sub(port, "t/#");
    ASSERT_TRUE(sub.wait_until([](const std::vector<Received>& got) { return got.size() >= 7; }, 5000ms));
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> order;
    for (const Received& r : sub.all()) order.push_back(r.topic + "=" + r.payload.substr(0, 4));
    EXPECT_EQ(order, (std::vector<std::string>{"t/state=onli", "t/value=5xxx", "t/value=6xxx", "t/value=7xxx",
                                               "t/value=8xxx", "t/value=9xxx", "t/other=kept"}));
    EXPECT_TRUE(client.flushed());

    // Connected: sent at once, nothing kept back or dropped.
    client.publish("t/value", "20", 0);
    EXPECT_TRUE(
        sub.wait_until([](const std::vector<Received>& got) { return latest_in(got, "t/value") == "20"; }, 2000ms));
    EXPECT_EQ(client.counts().dropped[0], 15u);
    EXPECT_EQ(client.counts().connects, 1u);

    // What MQTT cannot carry is refused, counted for its machine, logged.
    for (const char* topic : {"t/+/x", "t/#", ""}) client.publish(topic, "v", 1);
    EXPECT_EQ(client.counts().refused[1], 3u);
    EXPECT_EQ(client.counts().refused[0], 0u);
}
