// SPDX-License-Identifier: MIT
// The public header in a host that includes it under #pragma pack(1), as C
// and as C++98: every record keeps the layout that the library copies into,
// and the host's own packing holds again after the header.
#include <gtest/gtest.h>

#include <vector>

#include "header/record_layout.h"

extern "C" {
const size_t* olmix_packed_host_layout_c(size_t* count);
const size_t* olmix_packed_host_layout_cpp98(size_t* count);
size_t olmix_packed_host_record_size_c(void);
size_t olmix_packed_host_record_size_cpp98(void);
}

namespace {

TEST(HeaderPacking, RecordsKeepTheLibrarysLayoutUnderAHostsPackOne) {
    const std::vector<size_t> natural = {OLMIX_RECORD_LAYOUT(OLMIX_RECORD_LAYOUT_ENTRY)};
    struct Host {
        const char* language;
        const size_t* (*layout)(size_t*);
        size_t (*recordSize)();
    };
    const Host hosts[] = {{"C", olmix_packed_host_layout_c, olmix_packed_host_record_size_c},
                          {"C++98", olmix_packed_host_layout_cpp98, olmix_packed_host_record_size_cpp98}};
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.language);
        size_t count = 0;
        const size_t* layout = host.layout(&count);
        EXPECT_EQ(std::vector<size_t>(layout, layout + count), natural);
        // uint8_t then uint32_t under the host's pack(1): 5 bytes.
        EXPECT_EQ(host.recordSize(), 5u);
    }
}

}  // namespace
