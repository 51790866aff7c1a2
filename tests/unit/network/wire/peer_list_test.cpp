#include "network/wire/peer_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "network/wire/frame.h"

#include "network/peers/network_group.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "util/socket_address.h"

namespace quorl::network {
namespace {

using Endpoint = boost::asio::ip::tcp::endpoint;

Endpoint at(const std::string& text) { return *parse_socket_address(text).endpoint; }

TEST(PeerList, ALongListIsARandomSubsetThatFitsOneFrame) {
    std::vector<Endpoint> long_v6;
    for (std::uint16_t n = 0; n < 2000; ++n) {
        long_v6.push_back(at(fmt::format("[2001:db8:ffff:ffff:ffff:ffff:{:x}:ffff]:{}", n, 60000 + n % 5000)));
    }
    std::vector<Endpoint> long_v4;
    for (std::uint32_t n = 0; n < 2000; ++n) long_v4.push_back(Endpoint(boost::asio::ip::address_v4(0xCB000000u + n), 65535));
    std::mt19937_64 random(1);
    for (const auto* list : {&long_v6, &long_v4}) {
        auto first = peer_list_for_frame(*list, random);
        auto second = peer_list_for_frame(*list, random);
        const std::string frame = wire::encode(wire::Client{wire::PeerList{first}});
        EXPECT_LE(frame.size(), kMaxFrameBytes);
        EXPECT_GT(frame.size(), kMaxFrameBytes - 60);  // as full as one more entry allows
        auto decoded = wire::decode_network_message(frame);
        ASSERT_TRUE(decoded.ok());
        EXPECT_NE(first, second);  // a different subset each time
        std::set<Endpoint> all(list->begin(), list->end());
        for (const auto& a : first) EXPECT_TRUE(all.count(a));
    }
    // A list that fits is given whole.
    std::vector<Endpoint> short_list = {at("198.51.100.1:1"), at("[::1]:2"), at("127.0.0.1:3")};
    auto whole = peer_list_for_frame(short_list, random);
    EXPECT_EQ(std::set<Endpoint>(whole.begin(), whole.end()), std::set<Endpoint>(short_list.begin(), short_list.end()));
    EXPECT_TRUE(peer_list_for_frame({}, random).empty());
}

TEST(PeerList, APublicPeerCannotSendUsToLocalRanges) {
    struct Case {
        const char* listed;
        bool from_public;  // told by a peer on a public address
        bool from_local;   // told by a peer on loopback
    };
    const std::vector<Case> cases = {
        {"198.51.100.7:7337", true, true},
        {"127.0.0.1:7337", false, true},
        {"10.1.2.3:7337", false, true},
        {"172.16.0.1:7337", false, true},
        {"172.32.0.1:7337", true, true},  // outside 172.16/12
        {"192.168.1.1:7337", false, true},
        {"169.254.1.1:7337", false, true},
        {"[::1]:7337", false, true},
        {"[fe80::1]:7337", false, true},
        {"[fd00::1]:7337", false, true},
        {"[::ffff:10.0.0.1]:7337", false, true},
        {"[2001:db8::1]:7337", true, true},
        {"0.0.0.0:7337", false, false},
        {"224.0.0.1:7337", false, false},
        {"198.51.100.7:0", false, false},
    };
    const Endpoint public_peer = at("203.0.113.5:7337");
    const Endpoint local_peer = at("127.0.0.1:40000");
    for (const auto& c : cases) {
        EXPECT_EQ(may_dial_listed(public_peer, at(c.listed)), c.from_public) << c.listed;
        EXPECT_EQ(may_dial_listed(local_peer, at(c.listed)), c.from_local) << c.listed;
    }
    auto kept = dialable_entries(public_peer, {at("198.51.100.7:1"), at("10.0.0.1:1"), at("198.51.100.7:1")});
    EXPECT_EQ(kept, std::vector<Endpoint>{at("198.51.100.7:1")});
}

TEST(NetworkGroup, SixteenBitsOfIpv4AndThirtyTwoOfIpv6) {
    auto group = [](const char* text) { return network_group(at(text).address()); };
    EXPECT_EQ(group("127.0.0.1:1"), group("127.0.200.9:1"));
    EXPECT_NE(group("127.0.0.1:1"), group("127.1.0.1:1"));
    EXPECT_EQ(group("198.51.100.7:1"), group("[::ffff:198.51.1.1]:1"));
    EXPECT_EQ(group("[2001:db8:1::1]:1"), group("[2001:db8:ffff::2]:1"));
    EXPECT_NE(group("[2001:db8::1]:1"), group("[2001:db9::1]:1"));
}

}  // namespace
}  // namespace quorl::network
