#include "network/wire/peer_list.h"
#include "network/peers/address_book.h"
#include "network/peers/address_intake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// Who may send us where. Columns: told by a public peer; by a peer on 10.0.0.9 to a node
// listening on a local address; by a peer on loopback to a node listening on every interface;
// by a peer on loopback to a node listening on a public address.
TEST(PeerList, OnlyTrustedLocalSourcesCanSendUsToLocalRanges) {
    struct Case {
        const char* listed;
        bool from_public;
        bool from_lan_to_local_node;
        bool from_loopback_to_any_node;
        bool from_loopback_to_public_node;
    };
    const std::vector<Case> cases = {
        {"198.51.100.7:7337", true, true, true, true},
        {"127.0.0.1:7337", false, true, true, false},
        {"[::ffff:127.0.0.1]:7337", false, true, true, false},
        {"10.1.2.3:7337", false, true, false, false},
        {"172.16.0.1:7337", false, true, false, false},
        {"172.32.0.1:7337", true, true, true, true},  // outside 172.16/12
        {"192.168.1.1:7337", false, true, false, false},
        {"169.254.1.1:7337", false, true, false, false},
        {"100.64.0.1:7337", false, true, false, false},
        {"100.128.0.1:7337", true, true, true, true},  // outside 100.64/10
        {"192.0.0.9:7337", false, true, false, false},
        {"198.18.0.1:7337", false, true, false, false},
        {"198.19.255.1:7337", false, true, false, false},
        {"[::1]:7337", false, true, true, false},
        {"[fe80::1]:7337", false, true, false, false},
        {"[fd00::1]:7337", false, true, false, false},
        {"[fec0::1]:7337", false, true, false, false},
        {"[::ffff:10.0.0.1]:7337", false, true, false, false},
        {"[64:ff9b::10.0.0.1]:7337", false, true, false, false},
        {"[64:ff9b::198.51.100.7]:7337", true, true, true, true},
        {"[2002:c0a8:0101::1]:7337", false, true, false, false},  // 6to4 of 192.168.1.1
        {"[2002:c633:6407::1]:7337", true, true, true, true},     // 6to4 of 198.51.100.7
        {"[2001:db8::1]:7337", true, true, true, true},
        {"0.0.0.0:7337", false, false, false, false},
        {"0.1.2.3:7337", false, false, false, false},
        {"240.0.0.1:7337", false, false, false, false},
        {"255.255.255.255:7337", false, false, false, false},
        {"224.0.0.1:7337", false, false, false, false},
        {"198.51.100.7:0", false, false, false, false},
    };
    const Endpoint public_peer = at("203.0.113.5:7337");
    const Endpoint lan_peer = at("10.0.0.9:40000");
    const Endpoint loopback_peer = at("127.0.0.1:40000");
    const auto local_node = local_trust_for(boost::asio::ip::make_address("10.0.0.1"));
    const auto any_node = local_trust_for(boost::asio::ip::make_address("0.0.0.0"));
    const auto public_node = local_trust_for(boost::asio::ip::make_address("198.51.100.1"));
    for (const auto& c : cases) {
        EXPECT_EQ(may_dial_listed(public_peer, at(c.listed), local_node), c.from_public) << c.listed;
        EXPECT_EQ(may_dial_listed(lan_peer, at(c.listed), local_node), c.from_lan_to_local_node) << c.listed;
        EXPECT_EQ(may_dial_listed(loopback_peer, at(c.listed), any_node), c.from_loopback_to_any_node) << c.listed;
        EXPECT_EQ(may_dial_listed(loopback_peer, at(c.listed), public_node), c.from_loopback_to_public_node)
            << c.listed;
    }
}

// The one intake keeps what may be dialled, leaves out this node and repeats, and fills the book.
TEST(PeerList, TheIntakeLeavesOutThisNodeAndRepeats) {
    OwnAddress own(boost::asio::ip::make_address("0.0.0.0"), 7337);
    AddressBook book(AddressBook::Key{});
    const Endpoint source = at("127.0.0.1:40000");
    auto kept = take_in_addresses(&book, source,
                                  {at("127.0.0.2:7000"), at("127.0.0.1:7337"), at("[::ffff:127.0.0.1]:7337"),
                                   at("127.5.0.1:7337"), at("10.0.0.1:1"), at("127.0.0.2:7000")},
                                  &own);
    // 127.5.0.1:7337 is this node too: every loopback address reaches a node on every interface.
    EXPECT_EQ(kept, std::vector<Endpoint>{at("127.0.0.2:7000")});
    EXPECT_EQ(book.size(), 1u);
    OwnAddress specific(boost::asio::ip::make_address("198.51.100.1"), 7337);
    kept = take_in_addresses(nullptr, at("203.0.113.5:7337"),
                             {at("198.51.100.1:7337"), at("[::ffff:198.51.100.1]:7337"), at("198.51.100.1:7338")},
                             &specific);
    EXPECT_EQ(kept, std::vector<Endpoint>{at("198.51.100.1:7338")});
}

// One address per host from one list: a host naming itself on many ports, plain or IPv4-mapped,
// gives the first of them only.
TEST(PeerList, TheIntakeTakesOneAddressPerHost) {
    AddressBook book(AddressBook::Key{});
    std::vector<Endpoint> listed;
    for (int port = 1000; port < 1500; ++port) {
        listed.push_back(at((port % 2 == 0 ? "203.0.113.9:" : "[::ffff:203.0.113.9]:") + std::to_string(port)));
    }
    listed.push_back(at("198.51.100.7:1"));
    const auto kept = take_in_addresses(&book, at("192.0.2.1:7337"), listed, nullptr);
    EXPECT_EQ(kept, (std::vector<Endpoint>{at("203.0.113.9:1000"), at("198.51.100.7:1")}));
    EXPECT_EQ(book.size(), 2u);
}

// A node on one address dials from it where that address can reach the peer, so that the peer
// sees a host it can dial back; otherwise the kernel chooses.
TEST(DialSource, TheListeningAddressWhenItCanReachThePeer) {
    struct Case {
        const char* listening;
        const char* to;
        std::optional<std::string> source;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", "127.0.0.1:7337", std::nullopt},
        {"127.20.0.1", "127.21.0.1:7337", "127.20.0.1"},
        {"127.20.0.1", "203.0.113.1:7337", std::nullopt},  // loopback reaches only loopback
        {"198.51.100.1", "127.0.0.1:7337", std::nullopt},
        {"198.51.100.1", "203.0.113.1:7337", "198.51.100.1"},
        {"198.51.100.1", "[2001:db8::1]:7337", std::nullopt},  // another family
        {"::1", "[::1]:7337", "::1"},
    };
    for (const auto& c : cases) {
        OwnAddress own(boost::asio::ip::make_address(c.listening), 7337);
        const auto source = dial_source(&own, at(c.to));
        EXPECT_EQ(source ? std::optional<std::string>(source->to_string()) : std::nullopt, c.source)
            << c.listening << " to " << c.to;
    }
    EXPECT_FALSE(dial_source(nullptr, at("127.0.0.1:7337")));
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
