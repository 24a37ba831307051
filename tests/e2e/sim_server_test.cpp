// SPDX-License-Identifier: MIT
// olmix-sim as a server: several distinct controllers in one process, and
// clients that try to bring it down.
#include <string>

#include "e2e_support.h"
#include "olmixsim/sim.h"

namespace {

std::string cn_name(LinkHandle link) {
    uint8_t name[9] = {};
    const StatusWord status = OLMIX_CN_Name(link, name, 0);
    if (status != 0) return "status " + std::to_string(status);
    // A length byte, then the name.
    return std::string(reinterpret_cast<const char*>(name + 1), name[0] <= 8 ? name[0] : 8);
}

TEST(SimServer, ServesDistinctControllersOnConsecutivePortsInNumberOrder) {
    SimServer server({"--controllers", "3"});
    ASSERT_EQ(server.controllers(), 3u);
    for (size_t n = 0; n < 3; ++n) {
        LinkHandle link = 0;
        ASSERT_EQ(OlmixLinkOpen(server.address(n).c_str(), &link), 0) << server.address(n);
        EXPECT_EQ(cn_name(link), olmixsim::controller_name(static_cast<unsigned>(n)));
        TaggedValue spindle[4] = {};
        EXPECT_EQ(OLMIX_Spindle(link, 0, spindle, 0), 0);
        EXPECT_EQ(spindle[0].value, olmixsim::kSpindleSpeed + n * olmixsim::kSpindleStep);
        OlmixLinkClose(link);
    }
}

}  // namespace
