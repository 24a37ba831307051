// SPDX-License-Identifier: MIT
// One poll of a machine: its reads on its session, split exchanges sent
// one after another and then collected in order, each giving one item's
// value; the replies are collected as they come, so that a thread can keep
// the polls of many machines going at once. Only reads: nothing here
// writes, renames, sends a text command or a block.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "olmix-cli/collect/config.h"
#include "olmix-cli/report.h"
#include "olmix/olmix.h"

namespace olmix::collect {

struct ItemValue {
    std::string item;
    tool::Value value;                           // null when the controller refused the read
    uint16_t status = 0;                         // the read's status word
    std::chrono::system_clock::time_point time;  // when the reply came
};

struct Poll {
    std::vector<ItemValue> values;  // in the order of the reads; cut short by a link failure
    uint16_t linkFailure = 0;       // the link status that ended the poll, 0 if none
    // E parameters and L variables found refused in this poll: their list
    // was refused, and read alone they are, while the others are not.
    std::vector<ItemValue> refused;
};

// True when `status` is one of the link library's failures: the controller
// was not reached, so no read that follows will reach it either.
bool is_link_failure(uint16_t status);

class MachineReads {
public:
    explicit MachineReads(const Machine& machine);

    // A poll in three steps, on one thread: start() sends every request;
    // collect() takes the replies that have come, in order, without waiting
    // for one that has not (a link time-out ends a request that gets none),
    // and is true once all are in; finish() gives the poll.
    void start(OlmixSession* session);
    bool collect(OlmixSession* session, LinkHandle link);
    // Not const: a list that the controller refuses is split at its first
    // poll into the entries it refuses, read alone from then on, and the rest.
    Poll finish(OlmixSession* session);

private:
    // E parameters and L variables travel together, up to a reply's worth
    // of values in one list read.
    struct Step {
        ReadKind kind;
        std::vector<size_t> reads;  // indices into reads_
    };
    void run(const Step& step, OlmixSession* session, uint32_t mode, std::vector<ItemValue>& out) const;
    void single_out_refused(size_t step, OlmixSession* session, ItemValue* values, Poll& poll);

    const uint32_t index_;
    std::vector<Read> reads_;
    std::vector<Step> steps_;

    // The poll in progress.
    Poll poll_;
    std::vector<size_t> sent_;                             // steps sent, in order
    size_t collected_ = 0;                                 // of sent_
    std::vector<ItemValue> unsent_;                        // sends that failed without a link failure
    std::vector<std::pair<size_t, size_t>> refusedLists_;  // step, its first value
};

}  // namespace olmix::collect
