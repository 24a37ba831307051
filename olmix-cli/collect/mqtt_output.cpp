// SPDX-License-Identifier: MIT
// Publishes to an MQTT broker. Each machine has a connection of its own, so
// that its last will (`offline`) is true also when the collector dies; the
// collector's own connection carries its state and its counts.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <unordered_map>

#include "olmix-cli/collect/json_text.h"
#include "olmix-cli/collect/mqtt_client.h"
#include "olmix-cli/collect/output.h"

namespace olmix::collect {
namespace {

std::string value_payload(const ItemValue& v) {
    std::string p = "{\"value\":" + v.value;
    if (v.status != 0) p += ",\"status\":" + std::to_string(v.status);
    return p + ",\"timestamp\":\"" + iso_time(v.time) + "\"}";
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
        for (const ItemValue* v : items) client_.publish(topic_ + v->item, value_payload(*v));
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
    MqttOutput(const Mqtt& s, const Config& config) : settings_(s), url_(parse_broker_url(s.url)), limit_(config.backlog) {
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
        machines_.emplace_back(std::make_unique<MqttMachine>(settings_, url_, baseId_ + "-" + m.name,
                                                             url_.prefix + "/" + m.name, limit_));
        names_.emplace(m.name, machines_.back().get());
        return *machines_.back();
    }

    void counts(const std::vector<MachineCounts>& counts) override {
        std::string p = "{\"machines\":{";
        for (size_t i = 0; i < counts.size(); ++i) {
            const MachineCounts& c = counts[i];
            if (i) p += ',';
            p += json_string(c.name) + ":{\"polls\":" + std::to_string(c.polls) + ",\"failed\":" +
                 std::to_string(c.failed) + ",\"misses\":" + std::to_string(c.misses) + ",\"dropped\":" +
                 std::to_string(c.dropped) + "}";
        }
        p += "},\"dropped\":" + std::to_string(collector_->dropped()) + ",\"timestamp\":\"" + iso_time(WallClock::now()) +
             "\"}";
        collector_->publish(url_.prefix + "/collector/stats", p);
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
