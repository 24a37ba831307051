// SPDX-License-Identifier: MIT
// Publishes to an MQTT broker over the collector's one session. Each
// machine's state is a retained topic that this collector sets; the
// collector's own state topic carries the session's last will, so a
// machine's state holds only while its collector's state is online.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "olmix-cli/collect/messages.h"
#include "olmix-cli/collect/mqtt_client.h"
#include "olmix-cli/collect/output.h"

namespace olmix::collect {
namespace {

using tool::Value;

Value count(uint64_t n) { return Value::of_number(static_cast<int64_t>(n)); }

// {"collector":NAME,"machines":{M:{"polls":..,"refused":[ITEM..]},..},
//  "dropped":D,"unpublished":U,"broker":{..},"timestamp":T}
std::string stats_payload(const std::string& name, const std::vector<MachineCounts>& counts, const OutputCounts& out) {
    Value machines = Value::group();
    // The totals add up the machines' figures only, so messages lost from the collector's own
    // topics are not in them.
    uint64_t dropped = 0, unpublished = 0;
    for (const MachineCounts& c : counts) {
        Value refused = Value::list();
        for (const std::string& item : c.refused) refused.items.push_back(Value::of_text(item));
        machines.add(c.name, Value::group({{"polls", count(c.polls)},
                                           {"failed", count(c.failed)},
                                           {"misses", count(c.misses)},
                                           {"dropped", count(c.dropped)},
                                           {"unpublished", count(c.unpublished)},
                                           {"refused", refused}}));
        dropped += c.dropped;
        unpublished += c.unpublished;
    }
    return tool::json_text(Value::group({{"collector", Value::of_text(name)},
                                         {"machines", machines},
                                         {"dropped", count(dropped)},
                                         {"unpublished", count(unpublished)},
                                         {"broker", Value::group({{"connects", count(out.connects)},
                                                                  {"losses", count(out.losses)},
                                                                  {"backlog_bytes", count(out.backlogBytes)}})},
                                         {"timestamp", Value::of_text(iso_time(WallClock::now()))}}));
}

class MqttMachine final : public MachineOutput {
public:
    // A topic of "plant/m1" gives the state topic "plant/m1/state", and the item "x" goes to
    // "plant/m1/x".
    MqttMachine(MqttClient& client, const std::string& topic, MqttClient::Owner owner)
        : client_(client), topic_(topic + "/"), state_(topic + "/state"), owner_(owner) {}

    void state(bool online, WallClock::time_point) override {
        if (!closed_) client_.publish(state_, online ? kOnline : kOffline, owner_);
    }
    void values(const std::vector<const ItemValue*>& items) override {
        if (closed_) return;
        for (const ItemValue* v : items) client_.publish(topic_ + v->item, tool::json_text(reading(*v)), owner_);
    }
    // Offline for good: what a late poll still brings is not published.
    void close() {
        // Set before the offline message goes out, so that a poll ending later finds it set and
        // returns. The publish goes straight to the client because state() would now do nothing.
        closed_ = true;
        client_.publish(state_, kOffline, owner_);
    }

private:
    MqttClient& client_;
    const std::string topic_;
    const std::string state_;
    const MqttClient::Owner owner_;
    // Atomic because finish() sets it through close() while the machine's poller thread may be
    // reading it.
    std::atomic<bool> closed_{false};
};

// A configured id is used as it is; a collector named "hall" gets "olmix-collect-hall"; one
// without a name gets host and process number, as in "olmix-collect-pc7-4321". Ids must differ
// between running collectors, since an MQTT broker ends the older session when a second one
// connects with the same id.
std::string client_id(const Config& config) {
    if (!config.mqtt->clientId.empty()) return config.mqtt->clientId;
    if (!config.name.empty()) return "olmix-collect-" + config.name;
    char host[64] = {};
    // The last byte stays zero, so a host name cut short still ends properly.
    gethostname(host, sizeof host - 1);
    return std::string("olmix-collect-") + host + "-" + std::to_string(getpid());
}

class MqttOutput final : public Output {
public:
    // Needs config.mqtt set and at least one URL; the topic prefix comes from the first. With
    // three machines, owners 0 to 2 are the machines, 3 is the collector itself, and the client is
    // told of 4.
    explicit MqttOutput(const Config& config)
        : name_(config.name),
          prefix_(parse_broker_url(config.mqtt->urls.front()).prefix),
          collectorTopic_(prefix_ + "/collector" + (name_.empty() ? "" : "/" + name_)),
          collectorOwner_(static_cast<MqttClient::Owner>(config.machines.size())),
          client_(*config.mqtt, client_id(config), collectorTopic_ + "/state", config.backlogBytes,
                  collectorOwner_ + 1) {
        client_.publish(client_.state_topic(), kOnline, collectorOwner_);
    }

    MachineOutput& machine(const Machine& m, uint32_t number) override {
        // `number` becomes the owner under which the client counts losses, so it must match the
        // machine's place in the counts. The unique_ptr keeps the returned reference valid while
        // the vector grows.
        machines_.emplace_back(std::make_unique<MqttMachine>(client_, prefix_ + "/" + m.name, number));
        return *machines_.back();
    }

    void counts(const std::vector<MachineCounts>& counts, const OutputCounts& output) override {
        client_.publish(collectorTopic_ + "/stats", stats_payload(name_, counts, output), collectorOwner_);
    }

    OutputCounts add_losses(std::vector<MachineCounts>& counts) const override {
        const MqttClient::Counts c = client_.counts();
        // Stops short of the collector's own entry, which comes after the machines'. The losses
        // are added, so the same vector must not be passed twice.
        for (size_t i = 0; i < counts.size(); ++i) {
            counts[i].dropped += c.dropped[i];
            // The client's refused messages are what MachineCounts calls unpublished; its own
            // `refused` lists items the controller refuses.
            counts[i].unpublished += c.refused[i];
        }
        return OutputCounts{c.connects, c.losses, c.backlogBytes};
    }

    bool finish(std::chrono::steady_clock::time_point deadline) override {
        for (auto& m : machines_) m->close();
        // Sent explicitly because a broker discards the last will when a session disconnects
        // normally.
        client_.publish(client_.state_topic(), kOffline, collectorOwner_);
        client_.finish(deadline);
        const MqttClient::Counts c = client_.counts();
        // Covers every owner, the collector included: one message lost at any time in the run
        // makes the result false, even if all the rest arrived.
        for (size_t i = 0; i < c.dropped.size(); ++i) {
            if (c.dropped[i] != 0 || c.refused[i] != 0) return false;
        }
        return client_.flushed();
    }

private:
    const std::string name_;
    const std::string prefix_;
    const std::string collectorTopic_;
    const MqttClient::Owner collectorOwner_;
    // Declared after the members its constructor arguments use, and before machines_, whose
    // elements refer to it and so are destroyed first.
    MqttClient client_;
    std::vector<std::unique_ptr<MqttMachine>> machines_;
};

}  // namespace

std::unique_ptr<Output> mqtt_output(const Config& config) { return std::make_unique<MqttOutput>(config); }

}  // namespace olmix::collect
