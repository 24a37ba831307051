// SPDX-License-Identifier: MIT
// Client networks: what parses as one, and who lies in them.
#include <gtest/gtest.h>

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "allow_list.h"

namespace {

using namespace olmixbridge;

ClientAddress client(const char* text) {
    sockaddr_storage s{};
    if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr), 1) << text;
        s.ss_family = AF_INET6;
    }
    return client_address(reinterpret_cast<const sockaddr*>(&s));
}

TEST(AllowList, ReadsCidrBlocksAndRefusesSlips) {
    const char* good[] = {"127.0.0.0/8", "10.1.2.3", "0.0.0.0/0", "::1", "fd00::/8", "::/0", "192.168.1.128/25"};
    const char* bad[] = {"127.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x",   "::1/129",
                         "fd00::1/8",   "localhost",   "",          "10.0.0.0/8/8", "10.0.0.0/ 8"};
    for (const char* t : good) EXPECT_TRUE(parse_network(t)) << t;
    for (const char* t : bad) EXPECT_FALSE(parse_network(t)) << t;
}

TEST(AllowList, LetsInTheClientsOfItsNetworksAlone) {
    struct Case {
        const char* network;
        const char* client;
        bool in;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.255.0.1", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // IPv4 through an IPv6 socket
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"127.0.0.0/8", "::1", false},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed({*parse_network(c.network)}, client(c.client)), c.in) << c.network << " " << c.client;
    }
    EXPECT_FALSE(allowed({}, client("127.0.0.1")));
    EXPECT_TRUE(allowed(loopback_networks(), client("127.0.0.1")));
    EXPECT_TRUE(allowed(loopback_networks(), client("::1")));
    EXPECT_FALSE(allowed(loopback_networks(), client("192.0.2.1")));
}

}  // namespace
