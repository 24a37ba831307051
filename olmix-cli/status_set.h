// SPDX-License-Identifier: MIT
// The status set: the controller's state at a glance. `olmix status` shows
// these reads, and `olmix collect` polls them unless told otherwise, in this
// order and under these names.
#pragma once

#include <array>

namespace olmix::status_set {

enum class Read { Name, Positions, Spindle, CurrentBlock, GFunctions, MFunctions };

struct Entry {
    Read read;
    const char* item;                      // the collector's item, and its name in a machine's `read` list
    const char* member;                    // the status view's JSON member
    const char* title;                     // the status view's heading
    const char* operation;                 // the export that the status view runs
    std::array<const char*, 2> arguments;  // its arguments, the controller index 0 first; null past the last
};

inline constexpr Entry kEntries[] = {
    {Read::Name, "name", "controller", "Controller", "OLMIX_CN_Name", {}},
    {Read::Positions, "positions", "positions", "Positions (OP)", "OLMIX_Position_OP", {"0"}},
    {Read::Spindle, "spindle", "spindle", "Spindle", "OLMIX_Spindle", {"0"}},
    {Read::CurrentBlock, "currentBlock", "currentBlock", "Current block", "OLMIX_Current_Block", {"0", "1"}},
    {Read::GFunctions, "gFunctions", "gFunctions", "G functions", "OLMIX_Function_G", {"0", "8"}},
    {Read::MFunctions, "mFunctions", "mFunctions", "M functions", "OLMIX_Function_M", {"0", "8"}},
};

}  // namespace olmix::status_set
