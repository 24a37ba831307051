// SPDX-License-Identifier: MIT
// What a status word can mean. The sources share one range of values (a
// link-library status, a wrong reply code, the controller's status, a limit),
// so a word may have more than one reading: the library names them all.
#pragma once

#include <cstdint>
#include <string>

#include "olmix-cli/operation_table.h"

namespace olmix::tool {

// The link library's own name of a status, nullptr if it is not one of its.
using LinkStatusNamer = const char* (*)(uint16_t status);

// The library's names of every reading of the word (OLMIX_StatusName).
std::string describe_status(uint16_t status);

// True when the word says, in its likeliest reading, that no reply was
// copied: a link failure, a list refused before sending, or a byte-status
// word that no reply can give. Then the caller's records hold nothing.
bool nothing_received(const OperationSpec& op, uint16_t status, LinkStatusNamer linkName);

std::string hex16(uint16_t value);

}  // namespace olmix::tool
