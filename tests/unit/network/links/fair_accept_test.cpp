// Accepting stays fair under the two cheap attacks on a full node: one host holding handshakes
// open, and one network filling the peer table.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/node_harness.h"
#include "support/log_capture.h"

namespace quorl::network::testing {
namespace {

using quorl::testing::LogCapture;

std::size_t logged_with_prefix(const LogCapture& log, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& m : log.messages()) n += m.rfind(prefix, 0) == 0;
    return n;
}

// Raw TCP connections that never send a ClientHello, from one address.
std::vector<asio::ip::tcp::socket> hog(asio::io_context& io, std::uint16_t port, std::size_t count,
                                       const std::string& from = "127.0.0.1") {
    std::vector<asio::ip::tcp::socket> sockets;
    for (std::size_t i = 0; i < count; ++i) {
        asio::ip::tcp::socket s(io);
        s.open(asio::ip::tcp::v4());
        s.bind({asio::ip::make_address(from), 0});
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        sockets.push_back(std::move(s));
    }
    return sockets;
}

TEST(FairAccept, UnfinishedHandshakesFromOneHostLeaveRoomForEveryoneElse) {
    LogCapture log{"quorl::network::server"};
    TestNode node;  // 100 peers, 30 s handshakes: the hog's connections are not timed out here
    asio::io_context io;
    auto held = hog(io, node.port(), 200);
    // All but the per-address share were closed at accept, before any TLS byte.
    const std::string refused = "Handshake limit per address (" + std::to_string(kMaxHandshakesPerAddress) + ") reached";
    ASSERT_TRUE(eventually([&] { return logged_with_prefix(log, refused) >= 200 - kMaxHandshakesPerAddress; }));
    EXPECT_EQ(logged_with_prefix(log, refused), 200 - kMaxHandshakesPerAddress);
    EXPECT_EQ(logged_with_prefix(log, "Max peers"), 0u);

    // A peer from another address completes its handshake and is answered at once.
    TestPeer newcomer(node.port(), true, 0, true, "127.0.0.2");
    EXPECT_TRUE(newcomer.barrier());
    EXPECT_EQ(node.server->peers()->size(), 1u);
}

// kMaxHandshakesPerAddress silent connections from each of `hosts` addresses, one per /16
// (127.1.0.1, 127.2.0.1, ...): together they fill every handshake slot.
std::vector<asio::ip::tcp::socket> hog_from_groups(asio::io_context& io, std::uint16_t port, std::size_t hosts) {
    std::vector<asio::ip::tcp::socket> all;
    for (std::size_t h = 1; h <= hosts; ++h) {
        for (auto& s : hog(io, port, kMaxHandshakesPerAddress, "127." + std::to_string(h) + ".0.1")) {
            all.push_back(std::move(s));
        }
    }
    return all;
}

std::size_t accepted_or_refused(const LogCapture& log) {
    return logged_with_prefix(log, "New peer connected: ") + logged_with_prefix(log, "Handshake limit") -
           logged_with_prefix(log, "Handshake limit (");  // the displacement line is not a verdict
}

// Sixteen hosts in sixteen networks holding every handshake slot do not shut the door: the
// newcomer's handshake displaces the oldest of theirs and it links.
TEST(FairAccept, SixteenHostsHoldingEveryHandshakeSlotLetANewcomerIn) {
    LogCapture log{"quorl::network::server"};
    TestNode node;  // their connections are not timed out within this test
    asio::io_context io;
    constexpr std::size_t kHosts = kMaxConcurrentHandshakes / kMaxHandshakesPerAddress;
    auto held = hog_from_groups(io, node.port(), kHosts);
    ASSERT_TRUE(eventually([&] { return logged_with_prefix(log, "New peer connected: ") == kMaxConcurrentHandshakes; }));

    TestPeer newcomer(node.port(), true, 0, true, "127.200.0.1");
    EXPECT_TRUE(newcomer.barrier());
    EXPECT_EQ(logged_with_prefix(log, "Handshake limit (64) reached, dropping the oldest pending handshake from 127."), 1u);
    // More of the same keeps displacing its own: the linked newcomer stays.
    auto more = hog(io, node.port(), kMaxHandshakesPerAddress, "127.17.0.1");
    ASSERT_TRUE(eventually([&] { return logged_with_prefix(log, "New peer connected: ") == kMaxConcurrentHandshakes + 5; }));
    EXPECT_TRUE(newcomer.barrier());
    EXPECT_EQ(node.server->peers()->size(), 1u);
}

// One network cannot take more than its share of the handshake slots, however many hosts it has.
TEST(FairAccept, OneNetworkHoldsAtMostItsGroupShareOfHandshakes) {
    LogCapture log{"quorl::network::server"};
    TestNode node;
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> held;
    constexpr std::size_t kHosts = 2 * kMaxHandshakesPerGroup / kMaxHandshakesPerAddress;
    for (std::size_t h = 1; h <= kHosts; ++h) {
        for (auto& s : hog(io, node.port(), kMaxHandshakesPerAddress, "127.5.0." + std::to_string(h))) {
            held.push_back(std::move(s));
        }
    }
    const std::string refused =
        "Handshake limit per network group (" + std::to_string(kMaxHandshakesPerGroup) + ") reached";
    ASSERT_TRUE(eventually([&] { return accepted_or_refused(log) == kHosts * kMaxHandshakesPerAddress; }));
    EXPECT_EQ(logged_with_prefix(log, "New peer connected: "), kMaxHandshakesPerGroup);
    EXPECT_EQ(logged_with_prefix(log, refused), kHosts * kMaxHandshakesPerAddress - kMaxHandshakesPerGroup);
    TestPeer other(node.port(), true, 0, true, "127.6.0.1");
    EXPECT_TRUE(other.barrier());
}

// Connections that never finish TLS take no peer slot and drop no link of a full table.
TEST(FairAccept, PendingHandshakesOnAFullTableDropNoLink) {
    LogCapture log{"quorl::network::server"};
    constexpr std::size_t kMaxPeers = 20;
    TestNode node(kMaxPeers);
    std::vector<std::unique_ptr<TestPeer>> linked;
    for (std::size_t i = 0; i < kMaxPeers; ++i) {
        linked.push_back(std::make_unique<TestPeer>(node.port(), true, 0, true, "127.0.0." + std::to_string(10 + i)));
    }
    ASSERT_EQ(node.server->peers()->accepted_count(), kMaxPeers);
    asio::io_context io;
    auto pending = hog_from_groups(io, node.port(), kMaxConcurrentHandshakes / kMaxHandshakesPerAddress);
    ASSERT_TRUE(eventually([&] { return logged_with_prefix(log, "New peer connected: ") == kMaxPeers + pending.size(); }));
    for (const auto& peer : linked) {
        EXPECT_TRUE(peer->barrier());
        EXPECT_FALSE(peer->closed());
    }
    EXPECT_EQ(node.server->peers()->accepted_count(), kMaxPeers);
}

TEST(FairAccept, AFullTableFromOneNetworkMakesRoomForAnotherNetwork) {
    LogCapture log{"quorl::network::server"};
    constexpr std::size_t kMaxPeers = 12;
    TestNode node(kMaxPeers);
    std::vector<std::unique_ptr<TestPeer>> crowd;
    for (std::size_t i = 0; i < kMaxPeers; ++i) {
        crowd.push_back(std::make_unique<TestPeer>(node.port(), true, 0, true, "127.0.0." + std::to_string(10 + i)));
    }
    ASSERT_EQ(node.server->peers()->accepted_count(), kMaxPeers);

    // The newcomer from 127.1.0.0/16 gets in: one link of the crowded 127.0.0.0/16 goes.
    TestPeer newcomer(node.port(), true, 0, true, "127.1.0.1");
    EXPECT_TRUE(newcomer.barrier());
    auto closed = [&] {
        std::size_t n = 0;
        for (const auto& p : crowd) n += p->closed();
        return n;
    };
    EXPECT_TRUE(eventually([&] { return closed() == 1; }));
    // The oldest link of the crowd is protected for its age ...
    EXPECT_FALSE(crowd.front()->closed());
    // ... and more of the same network only ever displaces its own kind.
    for (int round = 0; round < 3; ++round) {
        crowd.push_back(std::make_unique<TestPeer>(node.port(), true, 0, true, "127.0.1." + std::to_string(round + 1)));
        EXPECT_TRUE(eventually([&] { return closed() == static_cast<std::size_t>(round + 2); }));
        EXPECT_FALSE(newcomer.closed());
        EXPECT_TRUE(newcomer.barrier());
    }
    EXPECT_EQ(logged_with_prefix(log, "Max peers"), 0u);
    EXPECT_LE(node.server->peers()->accepted_count(), kMaxPeers);
}

}  // namespace
}  // namespace quorl::network::testing
