// What an accepted link sends before and after its peer shows that it keeps the link.
#include <gtest/gtest.h>

#include "network/peers/discovery.h"
#include "network/node_harness.h"
#include "support/run_async.h"

namespace quorl::network::testing {
namespace {

constexpr const char* kOnion = "acceptedsideexampleaddressxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";

bool is_inventory(const wire::NetworkMessage& m) {
    auto* client = std::get_if<wire::Client>(&m);
    return client && std::holds_alternative<wire::SyncInventory>(client->message);
}

// A node with a recent packet and a known onion address answers a peer-list request with the
// PeerList alone: nothing it would offer or announce comes first, nor anything relayed later.
// Once the peer announces its listening port, the node announces its onion address and offers
// its recent seeds.
TEST(AcceptedLink, SaysNothingUnaskedUntilThePeerShowsItKeepsTheLink) {
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::chrono::hours(24));
    ASSERT_TRUE(node.store(make_packet(1)));
    node.server->command_sender().send(SetOnionAddress{kOnion});
    // A persistent peer the list can name.
    TestPeer listed(node.port(), /*reading=*/true, /*rcvbuf=*/0, /*announce=*/false);
    listed.send(wire::Client{wire::AnnounceListeningPort{9000}});
    ASSERT_TRUE(listed.barrier());
    ASSERT_TRUE(eventually([&] { return listed.count(wire::Client{wire::AnnounceOnionAddress{kOnion}}) == 1; }));

    TestPeer asking(node.port(), /*reading=*/true, /*rcvbuf=*/0, /*announce=*/false);
    asking.send(wire::Client{wire::RequestPeers{}});
    ASSERT_TRUE(asking.wait_frames(1));
    // A packet relayed meanwhile goes to the persistent peer only.
    TestPeer injector(node.port());
    injector.send(wire::Scrambled{make_packet(2)});
    ASSERT_TRUE(eventually([&] { return listed.count(wire::Scrambled{make_packet(2)}) == 1; }));
    std::this_thread::sleep_for(100ms);  // time for anything unasked to arrive
    const wire::NetworkMessage only_answer =
        wire::Client{wire::PeerList{{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9000)}}};
    ASSERT_EQ(asking.messages(), std::vector<wire::NetworkMessage>{only_answer});

    asking.send(wire::Client{wire::AnnounceListeningPort{9001}});
    ASSERT_TRUE(eventually([&] {
        auto got = asking.messages();
        return std::any_of(got.begin(), got.end(), is_inventory) &&
               asking.count(wire::Client{wire::AnnounceOnionAddress{kOnion}}) == 1;
    }));

    // A later address goes to every open link.
    const std::string later = "laterexampleaddressxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";
    node.server->command_sender().send(SetOnionAddress{later});
    for (auto* peer : {&listed, &asking, &injector}) {
        EXPECT_TRUE(eventually([&] { return peer->count(wire::Client{wire::AnnounceOnionAddress{later}}) == 1; }));
    }
}

// Through the discovery client, against a node whose links are already busy with catch-up:
// the request gets the list.
TEST(AcceptedLink, PeerRequestsSucceedOnANodeWithRecentPackets) {
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::chrono::hours(24));
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(node.store(make_packet(i)));
    TestPeer listed(node.port());
    listed.send(wire::Client{wire::AnnounceListeningPort{9000}});
    ASSERT_TRUE(listed.barrier());
    PeerClient client(10, 7337, client_tls_config(), nullptr);
    auto peers = quorl::testing::run_async(
        client.request_peers(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), node.port())));
    EXPECT_EQ(peers, std::vector<asio::ip::tcp::endpoint>{
                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9000)});
}

}  // namespace
}  // namespace quorl::network::testing
