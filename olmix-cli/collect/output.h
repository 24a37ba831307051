// SPDX-License-Identifier: MIT
// Where the collector's readings go: JSON lines on stdout, or an MQTT broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "olmix-cli/collect/config.h"
#include "olmix-cli/collect/machine_reads.h"

namespace olmix::collect {

using WallClock = std::chrono::system_clock;

// What one machine's poller hands on; called from that poller's thread only.
class MachineOutput {
public:
    virtual ~MachineOutput() = default;
    virtual void state(bool online, WallClock::time_point time) = 0;
    // The items that changed since the last poll, or all of them for a
    // snapshot.
    virtual void values(const std::vector<const ItemValue*>& items) = 0;
};

// How one machine fared so far.
struct MachineCounts {
    std::string name;
    uint64_t polls = 0;                // polls that reached the controller
    uint64_t failed = 0;               // polls ended by a link failure
    uint64_t misses = 0;               // intervals skipped because a poll fell behind
    uint64_t dropped = 0;              // messages dropped from the backlog, or lines that could not be written
    uint64_t unpublished = 0;          // messages that the output refused: a topic or payload it cannot carry
    std::vector<std::string> refused;  // items whose reads the controller refuses
};

// How the output itself fares.
struct OutputCounts {
    uint64_t connects = 0;  // broker sessions begun
    uint64_t losses = 0;    // broker sessions lost
    uint64_t backlogBytes = 0;
};

class Output {
public:
    virtual ~Output() = default;
    // Made once per machine, `number` counting from 0, before polling
    // starts; lives as long as this.
    virtual MachineOutput& machine(const Machine& machine, uint32_t number) = 0;
    virtual void counts(const std::vector<MachineCounts>& counts, const OutputCounts& output) = 0;
    // Adds what the output lost of each machine (in the order of
    // machine()) to `counts`.
    virtual OutputCounts add_losses(std::vector<MachineCounts>& counts) const = 0;
    // Publishes every machine and the collector offline and waits until
    // the output has taken it all, or `deadline` passes. True when every
    // message handed over was delivered.
    virtual bool finish(std::chrono::steady_clock::time_point deadline) = 0;
};

std::unique_ptr<Output> stdout_output();

// Throws std::runtime_error when the client cannot be set up (for example
// TLS files that cannot be read); an absent broker is not an error.
std::unique_ptr<Output> mqtt_output(const Config& config);

}  // namespace olmix::collect
