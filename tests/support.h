// SPDX-License-Identifier: MIT
// Shared fixture of the unit tests: the link double, reset before each test,
// and builders for reply images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "double/link_double.h"
#include "olmix/olmix.h"

using Bytes = std::vector<uint8_t>;

// A reply image: header with `length` counting offset 4 through the last data
// byte, then the data at offset 9. `size` pads the image with zeros.
inline Bytes reply_image(uint8_t replyCode, uint8_t statusHigh, uint8_t statusLow, const Bytes& data = {},
                         size_t size = 0) {
    Bytes image(9 + data.size(), 0);
    const size_t length = 5 + data.size();
    image[2] = static_cast<uint8_t>(length);
    image[3] = static_cast<uint8_t>(length >> 8);
    image[4] = replyCode;
    image[6] = statusHigh;
    image[8] = statusLow;
    std::copy(data.begin(), data.end(), image.begin() + 9);
    if (image.size() < size) image.resize(size, 0);
    return image;
}

// Data bytes 0, 1, 2, ... so that every reply offset is recognisable: the
// byte at reply offset k is k - 9 + seed.
inline Bytes counting_data(size_t n, uint8_t seed = 0) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i);
    return data;
}

inline void script_reply(const Bytes& image, uint32_t pending = 0) {
    link_double_script_receive(pending, 0, image.data(), image.size());
}

inline void script_receive_failure(uint16_t status) { link_double_script_receive(0, status, nullptr, 0); }

inline Bytes sent_request(size_t i = 0) {
    Bytes out(1024);
    const size_t n = link_double_request(i, out.data(), out.size(), nullptr);
    out.resize(std::min<size_t>(n, out.size()));
    return out;
}

inline uint16_t u16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
inline uint32_t u32_at(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

// The request header that every operation sends, checked field by field.
struct ExpectedHeader {
    uint16_t length;
    uint8_t requestCode;
    uint16_t objectCode;
    uint16_t objectIndex;
    uint8_t qualifier;
    uint16_t count;
    uint8_t prefixes[5] = {6, 1, 1, 22, 1};
};

inline void expect_header(const Bytes& request, const ExpectedHeader& h) {
    ASSERT_GE(request.size(), 18u);
    EXPECT_EQ(u16_at(request, 0), 0);
    EXPECT_EQ(u16_at(request, 2), h.length);
    EXPECT_EQ(request[4], h.requestCode);
    EXPECT_EQ(request[5], h.prefixes[0]);
    EXPECT_EQ(request[6], h.prefixes[1]);
    EXPECT_EQ(request[7], h.prefixes[2]);
    EXPECT_EQ(request[8], h.prefixes[3]);
    EXPECT_EQ(u16_at(request, 9), h.prefixes[4]);
    EXPECT_EQ(u16_at(request, 11), h.objectCode);
    EXPECT_EQ(u16_at(request, 13), h.objectIndex);
    EXPECT_EQ(request[15], h.qualifier);
    EXPECT_EQ(u16_at(request, 16), h.count);
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { link_double_reset(); }
};
