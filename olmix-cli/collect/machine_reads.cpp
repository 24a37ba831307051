// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/machine_reads.h"

#include <algorithm>
#include <string>

#include "olmix/olmixlink.h"

namespace olmix::collect {
namespace {

using tool::Value;

// Controller words read best signed, as positions and speeds.
Value word(uint32_t v) { return Value::of_number(static_cast<int32_t>(v)); }
Value number(uint32_t v) { return Value::of_number(v); }

std::string tag_key(uint8_t tag) { return Value::of_tag(tag).bytes; }

bool is_list(ReadKind k) { return k == ReadKind::EParameter || k == ReadKind::LVariable; }

// ---- each read's records as a value: tagged records keyed by their tag,
// entries that hold anything as a list.

Value name_value(const uint8_t (&name)[OLMIX_CN_NAME_BYTES]) {
    const size_t n = name[0] < OLMIX_CN_NAME_BYTES ? name[0] : OLMIX_CN_NAME_BYTES - 1;
    return Value::of_controller_text(std::string_view(reinterpret_cast<const char*>(name + 1), n));
}

Value positions_value(const TaggedTriple (&p)[9]) {
    Value v = Value::group();
    for (const TaggedTriple& r : p) {
        if (r.tag != 0) v.add(tag_key(r.tag), Value::list({word(r.value1), word(r.value2), word(r.value3)}));
    }
    return v;
}

Value spindle_value(const TaggedValue (&sp)[4]) {
    Value v = Value::group();
    for (const TaggedValue& r : sp) {
        if (r.tag != 0) v.add(tag_key(r.tag), word(r.value));
    }
    return v;
}

Value block_value(const CurrentBlockRecord& b) {
    return Value::group(
        {{"text", Value::of_controller_text(std::string_view(reinterpret_cast<const char*>(b.textBytes), b.textCount))},
         {"word1", number(b.word1)},
         {"byte1", number(b.byte1)}});
}

Value g_value(const FunctionGEntry (&g)[OLMIX_MAX_COUNTED_ENTRIES]) {
    Value v = Value::list();
    for (const FunctionGEntry& e : g) {
        if (e.value1 == 0 && e.value2 == 0 && e.byte1 == 0) continue;
        v.items.push_back(
            Value::group({{"value1", word(e.value1)}, {"value2", word(e.value2)}, {"byte1", number(e.byte1)}}));
    }
    return v;
}

Value m_value(const FunctionMEntry (&m)[OLMIX_MAX_COUNTED_ENTRIES]) {
    Value v = Value::list();
    for (const FunctionMEntry& e : m) {
        if (e.value1 == 0 && e.value2 == 0 && e.word1 == 0 && e.word2 == 0) continue;
        v.items.push_back(Value::group({{"value1", word(e.value1)},
                                        {"value2", word(e.value2)},
                                        {"word1", number(e.word1)},
                                        {"word2", number(e.word2)}}));
    }
    return v;
}

// One read, in `mode`: after a send-only call nothing is copied, so only the
// status counts.
ItemValue run_one(const Read& r, uint32_t index, OlmixSession* s, uint32_t mode) {
    ItemValue v{r.item, Value::of_null(), 0, {}};
    const auto keep = [&](uint16_t status, auto&& value) {
        v.status = status;
        if (status == 0 && mode != OLMIX_MODE_SEND_ONLY) v.value = value();
    };
    switch (r.kind) {
    case ReadKind::Name: {
        uint8_t name[OLMIX_CN_NAME_BYTES] = {};
        keep(OLMIX_Session_CN_Name(s, name, mode), [&] { return name_value(name); });
        break;
    }
    case ReadKind::Positions: {
        TaggedTriple p[9] = {};
        keep(OLMIX_Session_Position_OP(s, index, p, mode), [&] { return positions_value(p); });
        break;
    }
    case ReadKind::Spindle: {
        TaggedValue sp[4] = {};
        keep(OLMIX_Session_Spindle(s, index, sp, mode), [&] { return spindle_value(sp); });
        break;
    }
    case ReadKind::CurrentBlock: {
        CurrentBlockRecord b{};
        keep(OLMIX_Session_Current_Block(s, index, 1, &b, mode), [&] { return block_value(b); });
        break;
    }
    case ReadKind::GFunctions: {
        FunctionGEntry g[OLMIX_MAX_COUNTED_ENTRIES] = {};
        keep(OLMIX_Session_Function_G(s, index, OLMIX_MAX_COUNTED_ENTRIES, g, mode), [&] { return g_value(g); });
        break;
    }
    case ReadKind::MFunctions: {
        FunctionMEntry m[OLMIX_MAX_COUNTED_ENTRIES] = {};
        keep(OLMIX_Session_Function_M(s, index, OLMIX_MAX_COUNTED_ENTRIES, m, mode), [&] { return m_value(m); });
        break;
    }
    case ReadKind::EParameter:
    case ReadKind::LVariable: break;  // read in lists, below
    }
    v.time = std::chrono::system_clock::now();
    return v;
}

}  // namespace

bool is_link_failure(uint16_t status) {
    return status != OLMIX_LINK_OK && status != OLMIX_LINK_PENDING && OlmixLinkStatusName(status) != nullptr;
}

MachineReads::MachineReads(const Machine& machine) : index_(machine.index), reads_(machine.reads) {
    for (size_t i = 0; i < reads_.size(); ++i) {
        const ReadKind k = reads_[i].kind;
        if (is_list(k)) {
            const auto open = std::find_if(steps_.begin(), steps_.end(), [&](const Step& s) {
                return s.kind == k && s.reads.size() < OLMIX_MAX_LIST_VALUES;
            });
            if (open != steps_.end()) {
                open->reads.push_back(i);
                continue;
            }
        }
        steps_.push_back(Step{k, {i}});
    }
}

void MachineReads::run(const Step& step, OlmixSession* s, uint32_t mode, std::vector<ItemValue>& out) const {
    if (!is_list(step.kind)) {
        out.push_back(run_one(reads_[step.reads[0]], index_, s, mode));
        return;
    }
    ObjectRef list[OLMIX_MAX_LIST_VALUES];
    uint32_t values[OLMIX_MAX_LIST_VALUES] = {};
    const uint32_t n = static_cast<uint32_t>(step.reads.size());
    for (uint32_t i = 0; i < n; ++i) list[i] = ObjectRef{reads_[step.reads[i]].ref1, reads_[step.reads[i]].ref2, 1};
    const uint16_t status = step.kind == ReadKind::EParameter
                                ? OLMIX_Session_ReadExxxxx(s, index_, n, list, values, mode)
                                : OLMIX_Session_ReadLxxx(s, index_, n, list, values, mode);
    const auto now = std::chrono::system_clock::now();
    const bool copied = status == 0 && mode != OLMIX_MODE_SEND_ONLY;
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(
            ItemValue{reads_[step.reads[i]].item, copied ? number(values[i]) : Value::of_null(), status, now});
    }
}

// The controller refuses a whole list for one entry it refuses: each entry of
// `step` is read alone, once, so that the refused ones are known by name and
// read alone from now on, and the others keep their list. `values` are the
// step's values, replaced by what the entries alone gave; a link failure
// stops it in `poll`.
void MachineReads::single_out_refused(size_t step, OlmixSession* s, ItemValue* values, Poll& poll) {
    Step& list = steps_[step];
    std::vector<size_t> kept;
    std::vector<Step> alone;
    for (size_t i = 0; i < list.reads.size(); ++i) {
        std::vector<ItemValue> one;
        run(Step{list.kind, {list.reads[i]}}, s, OLMIX_MODE_SEND_RECEIVE, one);
        if (is_link_failure(one[0].status)) {
            poll.linkFailure = one[0].status;
            return;
        }
        values[i] = one[0];
        if (one[0].status == 0) {
            kept.push_back(list.reads[i]);
        } else {
            alone.push_back(Step{list.kind, {list.reads[i]}});
            poll.refused.push_back(one[0]);
        }
    }
    if (alone.empty()) return;  // refused the list once, not any entry
    list.reads = std::move(kept);
    steps_.insert(steps_.end(), alone.begin(), alone.end());
}

// Every request goes out first, then the replies are collected in the same
// order: a poll takes about one round trip, not one per read.
void MachineReads::start(OlmixSession* s) {
    poll_ = Poll{};
    sent_.clear();
    collected_ = 0;
    unsent_.clear();
    refusedLists_.clear();
    for (size_t i = 0; i < steps_.size(); ++i) {
        std::vector<ItemValue> one;
        run(steps_[i], s, OLMIX_MODE_SEND_ONLY, one);
        const uint16_t status = one.back().status;
        if (status == 0) {
            sent_.push_back(i);
        } else if (is_link_failure(status)) {
            poll_.linkFailure = status;
            break;
        } else {
            unsent_.insert(unsent_.end(), one.begin(), one.end());
        }
    }
}

// Each request sent is collected, also after a failure, so that no reply is
// left for a later poll.
bool MachineReads::collect(OlmixSession* s, LinkHandle link) {
    while (collected_ < sent_.size()) {
        if (OlmixLinkPoll(link) == OLMIX_LINK_PENDING) return false;
        const size_t step = sent_[collected_++];
        const size_t first = poll_.values.size();
        run(steps_[step], s, OLMIX_MODE_RECEIVE_ONLY, poll_.values);
        const uint16_t status = poll_.values.back().status;
        if (is_link_failure(status)) {
            if (poll_.linkFailure == 0) poll_.linkFailure = status;
        } else if (status != 0 && steps_[step].reads.size() > 1) {
            refusedLists_.emplace_back(step, first);
        }
    }
    return true;
}

Poll MachineReads::finish(OlmixSession* s) {
    Poll poll = std::move(poll_);
    for (const auto& [step, first] : refusedLists_) {
        if (poll.linkFailure != 0) break;
        single_out_refused(step, s, &poll.values[first], poll);
    }
    std::erase_if(steps_, [](const Step& step) { return step.reads.empty(); });
    if (poll.linkFailure != 0) {
        poll.values.clear();  // the entries found refused before the failure stay told
        return poll;
    }
    poll.values.insert(poll.values.end(), unsent_.begin(), unsent_.end());
    return poll;
}

}  // namespace olmix::collect
