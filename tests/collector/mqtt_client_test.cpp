// SPDX-License-Identifier: MIT
// The broker connection's backlog: bounded while the broker is away, the
// oldest dropped and counted, and on return the backlog in order, then the
// retained state that the backlog lost.
#include <gtest/gtest.h>

#include <thread>

#include "olmix-cli/collect/mqtt_client.h"
#include "live_parts.h"

using namespace olmix::collect;

TEST(MqttClient, BacklogKeepsTheNewestWhileTheBrokerIsAwayThenRestoresRetainedState) {
    const int port = free_ports();
    BrokerUrl url;
    url.host = "127.0.0.1";
    url.port = port;
    MqttClient client(Mqtt{}, url, "backlog-test", "t/state", 5, false);
    client.publish("t/state", kOnline);
    client.publish("t/other", "kept");
    for (int i = 0; i < 20; ++i) client.publish("t/value", std::to_string(i));
    EXPECT_EQ(client.dropped(), 17u) << "22 messages, room for 5";

    // The broker comes up before the client's next attempt (after 1 s).
    Broker broker(port);
    Subscriber sub(port, "t/#");
    ASSERT_TRUE(sub.wait_until([](const std::vector<Received>& got) { return got.size() >= 7; }, 5000ms));
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> order;
    for (const Received& r : sub.all()) order.push_back(r.topic + "=" + r.payload);
    EXPECT_EQ(order, (std::vector<std::string>{"t/state=online", "t/value=15", "t/value=16", "t/value=17",
                                               "t/value=18", "t/value=19", "t/other=kept"}));
    EXPECT_TRUE(client.flushed());

    // Connected: sent at once, nothing kept back.
    client.publish("t/value", "20");
    EXPECT_TRUE(sub.wait_until([](const std::vector<Received>& got) { return latest_in(got, "t/value") == "20"; }, 2000ms));
    EXPECT_EQ(client.dropped(), 17u);
}
