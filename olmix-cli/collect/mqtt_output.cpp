// SPDX-License-Identifier: MIT
// Publishes to an MQTT broker. Each machine has a connection of its own, so
// that its last will (`offline`) is true also when the collector dies; the
// collector's own connection carries its state and its counts.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <unordered_map>

#include "olmix-cli/collect/messages.h"
#include "olmix-cli/collect/mqtt_client.h"
#include "olmix-cli/collect/output.h"

namespace olmix::collect {
namespace {

using tool::Value;

// {"machines":{M:{"polls":..,"refused":[ITEM..]},..},"dropped":D,"timestamp":T}
std::string stats_payload(const std::vector<MachineCounts>& counts, uint64_t dropped) {
    Value machines = Value::group();
    for (const MachineCounts& c : counts) {
        Value refused = Value::list();
        for (const std::string& item : c.refused) refused.items.push_back(Value::of_text(item));
        machines.add(c.name, Value::group({{"polls", Value::of_number(static_cast<int64_t>(c.polls))},
                                           {"failed", Value::of_number(static_cast<int64_t>(c.failed))},
                                           {"misses", Value::of_number(static_cast<int64_t>(c.misses))},
                                           {"dropped", Value::of_number(static_cast<int64_t>(c.dropped))},
                                           {"refused", refused}}));
    }
    return tool::json_text(Value::group({{"machines", machines},
                                         {"dropped", Value::of_number(static_cast<int64_t>(dropped))},
                                         {"timestamp", Value::of_text(iso_time(WallClock::now()))}}));
}

class MqttMachine final : public MachineOutput {
public:
    MqttMachine(const Mqtt& s, const BrokerUrl& url, const std::string& id, const std::string& topic, size_t limit)
        : topic_(topic + "/"), client_(s, url, id, topic + "/state", limit, false) {}

    void state(bool online, WallClock::time_point) override {
        if (!closed_) client_.publish(client_.state_topic(), online ? kOnline : kOffline);
    }
    void values(const std::vector<const ItemValue*>& items) override {
        if (closed_) return;
        for (const ItemValue* v : items) client_.publish(topic_ + v->item, tool::json_text(reading(*v)));
    }
    // Offline for good: what a late poll still brings is not published.
    void close() {
        closed_ = true;
        client_.publish(client_.state_topic(), kOffline);
    }
    MqttClient& client() { return client_; }

private:
    const std::string topic_;
    std::atomic<bool> closed_{false};
    MqttClient client_;
};

class MqttOutput final : public Output {
public:
    MqttOutput(const Mqtt& s, const Config& config)
        : settings_(s), url_(parse_broker_url(s.url)), limit_(config.backlog) {
        baseId_ = s.clientId;
        if (baseId_.empty()) {
            char host[64] = {};
            gethostname(host, sizeof host - 1);
            baseId_ = std::string("olmix-collect-") + host + "-" + std::to_string(getpid());
        }
        collector_ = std::make_unique<MqttClient>(s, url_, baseId_, url_.prefix + "/collector/state", limit_, true);
        collector_->publish(collector_->state_topic(), kOnline);
    }

    MachineOutput& machine(const Machine& m) override {
        machines_.emplace_back(
            std::make_unique<MqttMachine>(settings_, url_, baseId_ + "-" + m.name, url_.prefix + "/" + m.name, limit_));
        names_.emplace(m.name, machines_.back().get());
        return *machines_.back();
    }

    void counts(const std::vector<MachineCounts>& counts) override {
        collector_->publish(url_.prefix + "/collector/stats", stats_payload(counts, collector_->dropped()));
    }

    void finish(std::chrono::steady_clock::time_point deadline) override {
        for (auto& m : machines_) m->close();
        collector_->publish(collector_->state_topic(), kOffline);
        const auto all_flushed = [&] {
            for (auto& m : machines_) {
                if (!m->client().flushed()) return false;
            }
            return collector_->flushed();
        };
        while (!all_flushed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& m : machines_) m->client().disconnect();
        collector_->disconnect();
    }

    uint64_t dropped(const std::string& machine) const override {
        const auto it = names_.find(machine);
        return it == names_.end() ? 0 : it->second->client().dropped();
    }

private:
    const Mqtt settings_;
    const BrokerUrl url_;
    const size_t limit_;
    std::string baseId_;
    std::unique_ptr<MqttClient> collector_;
    std::vector<std::unique_ptr<MqttMachine>> machines_;
    std::unordered_map<std::string, MqttMachine*> names_;
};

}  // namespace

std::unique_ptr<Output> mqtt_output(const Mqtt& settings, const Config& config) {
    return std::make_unique<MqttOutput>(settings, config);
}

}  // namespace olmix::collect
