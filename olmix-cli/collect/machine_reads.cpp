// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/machine_reads.h"

#include <algorithm>
#include <string>

#include "olmix-cli/collect/json_text.h"
#include "olmix/olmixlink.h"

namespace olmix::collect {
namespace {


// Controller words read best signed, as positions and speeds.
std::string word(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

std::string tag_key(uint8_t tag) {
    if (tag >= 0x21 && tag <= 0x7E) return json_string(std::string(1, static_cast<char>(tag)));
    return json_string(std::to_string(tag));
}

template <class Each>
std::string join(size_t n, Each&& each, char open, char close) {
    std::string out(1, open);
    for (size_t i = 0; i < n; ++i) {
        const std::string one = each(i);
        if (one.empty()) continue;
        if (out.size() > 1) out += ',';
        out += one;
    }
    return out + close;
}

// One read, in `mode`: after a send-only call nothing is copied, so only the
// status counts.
ItemValue run_one(const Read& r, uint32_t index, OlmixSession* s, uint32_t mode) {
    ItemValue v{r.item, "null", 0, {}};
    const bool copied = mode != OLMIX_MODE_SEND_ONLY;
    switch (r.kind) {
    case ReadKind::Name: {
        uint8_t name[OLMIX_CN_NAME_BYTES] = {};
        v.status = OLMIX_Session_CN_Name(s, name, mode);
        const size_t n = name[0] < OLMIX_CN_NAME_BYTES ? name[0] : OLMIX_CN_NAME_BYTES - 1;
        if (v.status == 0 && copied) v.value = json_string(std::string(reinterpret_cast<const char*>(name + 1), n));
        break;
    }
    case ReadKind::Positions: {
        TaggedTriple p[9] = {};
        v.status = OLMIX_Session_Position_OP(s, index, p, mode);
        if (v.status == 0 && copied) {
            v.value = join(9, [&](size_t i) {
                if (p[i].tag == 0) return std::string();
                return tag_key(p[i].tag) + ":[" + word(p[i].value1) + "," + word(p[i].value2) + "," +
                       word(p[i].value3) + "]";
            }, '{', '}');
        }
        break;
    }
    case ReadKind::Spindle: {
        TaggedValue sp[4] = {};
        v.status = OLMIX_Session_Spindle(s, index, sp, mode);
        if (v.status == 0 && copied) {
            v.value = join(4, [&](size_t i) {
                return sp[i].tag == 0 ? std::string() : tag_key(sp[i].tag) + ":" + word(sp[i].value);
            }, '{', '}');
        }
        break;
    }
    case ReadKind::CurrentBlock: {
        CurrentBlockRecord b{};
        v.status = OLMIX_Session_Current_Block(s, index, 1, &b, mode);
        if (v.status == 0 && copied) {
            v.value = "{\"text\":" + json_string(std::string(reinterpret_cast<const char*>(b.textBytes), b.textCount)) +
                      ",\"word1\":" + std::to_string(b.word1) + ",\"byte1\":" + std::to_string(b.byte1) + "}";
        }
        break;
    }
    case ReadKind::GFunctions: {
        FunctionGEntry g[OLMIX_MAX_COUNTED_ENTRIES] = {};
        v.status = OLMIX_Session_Function_G(s, index, OLMIX_MAX_COUNTED_ENTRIES, g, mode);
        if (v.status == 0 && copied) {
            v.value = join(OLMIX_MAX_COUNTED_ENTRIES, [&](size_t i) {
                if (g[i].value1 == 0 && g[i].value2 == 0 && g[i].byte1 == 0) return std::string();
                return "{\"value1\":" + word(g[i].value1) + ",\"value2\":" + word(g[i].value2) +
                       ",\"byte1\":" + std::to_string(g[i].byte1) + "}";
            }, '[', ']');
        }
        break;
    }
    case ReadKind::MFunctions: {
        FunctionMEntry m[OLMIX_MAX_COUNTED_ENTRIES] = {};
        v.status = OLMIX_Session_Function_M(s, index, OLMIX_MAX_COUNTED_ENTRIES, m, mode);
        if (v.status == 0 && copied) {
            v.value = join(OLMIX_MAX_COUNTED_ENTRIES, [&](size_t i) {
                if (m[i].value1 == 0 && m[i].value2 == 0 && m[i].word1 == 0 && m[i].word2 == 0) return std::string();
                return "{\"value1\":" + word(m[i].value1) + ",\"value2\":" + word(m[i].value2) +
                       ",\"word1\":" + std::to_string(m[i].word1) + ",\"word2\":" + std::to_string(m[i].word2) + "}";
            }, '[', ']');
        }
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
        if (k == ReadKind::EParameter || k == ReadKind::LVariable) {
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
    if (step.kind != ReadKind::EParameter && step.kind != ReadKind::LVariable) {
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
        out.push_back(ItemValue{reads_[step.reads[i]].item, copied ? std::to_string(values[i]) : "null", status, now});
    }
}

// Every request goes out first, then the replies are collected in the same
// order: a poll takes about one round trip, not one per read.
Poll MachineReads::poll(OlmixSession* s) const {
    Poll poll;
    std::vector<bool> sent(steps_.size(), false);
    std::vector<ItemValue> refused;  // sends that failed without a link failure
    for (size_t i = 0; i < steps_.size(); ++i) {
        std::vector<ItemValue> one;
        run(steps_[i], s, OLMIX_MODE_SEND_ONLY, one);
        const uint16_t status = one.back().status;
        if (status == 0) {
            sent[i] = true;
        } else if (is_link_failure(status)) {
            poll.linkFailure = status;
            break;
        } else {
            refused.insert(refused.end(), one.begin(), one.end());
        }
    }
    // Each request sent is collected, also after a failure, so that no
    // reply is left for a later poll.
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (!sent[i]) continue;
        run(steps_[i], s, OLMIX_MODE_RECEIVE_ONLY, poll.values);
        if (is_link_failure(poll.values.back().status) && poll.linkFailure == 0) {
            poll.linkFailure = poll.values.back().status;
        }
    }
    if (poll.linkFailure != 0) {
        poll.values.clear();
        return poll;
    }
    poll.values.insert(poll.values.end(), refused.begin(), refused.end());
    return poll;
}

}  // namespace olmix::collect
