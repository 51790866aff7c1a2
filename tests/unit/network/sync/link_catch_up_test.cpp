#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>

#include "network/node_harness.h"
#include "network/links/peer_link.h"
#include "network/sync/sync_inventory.h"
#include "network/sync/sync_session.h"
#include "support/run_async.h"

namespace quorl::network::testing {
namespace {

TEST(LinkCatchUp, InventoryFramesStayUnderTheLimit) {
    std::vector<data::Bytes32> seeds(150);
    for (auto& s : seeds) s.fill(255);  // the longest encoding of a seed
    auto messages = inventory_messages(seeds, 4);
    ASSERT_EQ(messages.size(), 3u);
    std::size_t total = 0;
    for (const auto& m : messages) {
        EXPECT_LE(wire::encode(wire::Client{m}).size(), kMaxFrameBytes);
        EXPECT_EQ(m.batch_size, 4u);
        total += m.packet_seeds.size();
    }
    EXPECT_EQ(total, seeds.size());
    EXPECT_TRUE(inventory_messages({}, 4).empty());
}

// When a node holds more recent packets than one offer carries, the offer is of the newest:
// those are what a returning peer most likely missed.
TEST(LinkCatchUp, TheOfferIsOfTheNewestPackets) {
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::chrono::hours(24));
    std::vector<data::ScrambledMessage> stored;
    for (std::uint32_t i = 0; i <= kMaxPendingSyncSeeds; ++i) stored.push_back(make_packet(i));
    ASSERT_EQ(quorl::testing::run_async(node.db->store_packets(stored)), stored.size());

    TestPeer peer(node.port(), /*reading=*/true, /*rcvbuf=*/0, /*announce=*/false);
    peer.send(wire::Client{wire::AnnounceListeningPort{9000}});
    std::vector<data::Bytes32> offered;
    ASSERT_TRUE(eventually([&] {
        offered.clear();
        for (const auto& m : peer.messages()) {
            auto* client = std::get_if<wire::Client>(&m);
            if (!client) continue;
            if (auto* inventory = std::get_if<wire::SyncInventory>(&client->message)) {
                offered.insert(offered.end(), inventory->packet_seeds.begin(), inventory->packet_seeds.end());
            }
        }
        return offered.size() == kMaxPendingSyncSeeds;
    }));
    EXPECT_EQ(std::count(offered.begin(), offered.end(), stored.back().packet_seed), 1);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), stored.front().packet_seed), 0);
}

// Node B opens an outgoing link to node A and runs the same link code on it: both ends offer
// their recent seeds, each fetches what it lacks (more than 4 packets, several inventory
// frames), and live packets then cross the link once, never back.
TEST(LinkCatchUp, OutgoingLinkCatchesUpBothWaysAndRelays) {
    const std::optional<std::chrono::seconds> day = std::chrono::hours(24);
    TestNode a(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, day);
    TestNode b(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, day);
    std::vector<data::Bytes32> all;
    for (std::uint32_t i = 0; i < 70; ++i) {
        auto p = make_packet(1000 + i);
        ASSERT_TRUE(a.store(p));
        all.push_back(p.packet_seed);
    }
    for (std::uint32_t i = 0; i < 9; ++i) {
        auto p = make_packet(2000 + i);
        ASSERT_TRUE(b.store(p));
        all.push_back(p.packet_seed);
    }

    auto tls = client_tls_config();
    auto stream = std::make_shared<TlsStream>(asio::make_strand(runtime::io()), *tls);
    asio::ip::tcp::endpoint a_addr(asio::ip::make_address("127.0.0.1"), a.port());
    stream->lowest_layer().connect(a_addr);
    SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
    stream->handshake(asio::ssl::stream_base::client);
    LinkOptions options;
    options.kind = LinkKind::Outgoing;
    options.first_messages.push_back(wire::Client{wire::AnnounceListeningPort{b.port()}});
    options.offer_inventory_window = day;
    auto strand = stream->get_executor();
    auto link = asio::co_spawn(strand, run_peer_link(stream, a_addr, b.server->link_context(), options),
                               asio::use_future);
    auto own_end = stream;
    stream.reset();

    EXPECT_TRUE(eventually([&] { return sorted(a.stored_seeds()) == sorted(all) && sorted(b.stored_seeds()) == sorted(all); },
                           20000ms));
    EXPECT_EQ(a.stored_seeds().size(), all.size());  // no duplicate rows
    EXPECT_EQ(b.stored_seeds().size(), all.size());

    // A live packet handed to A crosses to B and on to B's own peer, exactly once each.
    TestPeer at_a(a.port());
    TestPeer at_b(b.port());
    ASSERT_TRUE(eventually([&] { return a.server->peers()->size() == 2 && b.server->peers()->size() == 2; }));
    auto live = make_packet(3000);
    at_a.send(wire::Scrambled{live});
    EXPECT_TRUE(eventually([&] { return at_b.count(wire::Scrambled{live}) == 1; }));
    auto later = make_packet(3001);
    at_b.send(wire::Scrambled{later});
    EXPECT_TRUE(eventually([&] { return at_a.count(wire::Scrambled{later}) == 1; }));
    EXPECT_EQ(at_a.count(wire::Scrambled{live}), 0u);  // never back to its sender
    EXPECT_EQ(at_b.count(wire::Scrambled{live}), 1u);
    EXPECT_EQ(a.stored_seeds().size(), all.size() + 2);
    EXPECT_EQ(b.stored_seeds().size(), all.size() + 2);

    // Shutting B's socket down ends B's link, which leaves B's table, and A's end with it.
    asio::post(strand, [keep = own_end] {
        boost::system::error_code ignored;
        keep->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    ASSERT_EQ(link.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(b.server->peers()->size(), 1u);  // only at_b is left
    EXPECT_TRUE(eventually([&] { return a.server->peers()->size() == 1; }));
}

// A node that lacks N of its peer's newest packets fetches all N, whatever N is modulo the
// seeds of one offer frame: the answer to the last request, small enough to say "no more",
// speaks of that request only and must not end the fetch of what earlier answers left out
// (643 = 10 * 64 + 3 once fetched only 10 * 4 + 3).
TEST(LinkCatchUp, FetchesEveryOfferedSeedWhateverTheLastFrameHolds) {
    const std::optional<std::chrono::seconds> day = std::chrono::hours(24);
    for (std::uint32_t missing : {643u, 645u, 130u}) {
        SCOPED_TRACE(missing);
        TestNode a(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, day);
        TestNode b(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, day);
        std::vector<data::ScrambledMessage> held;
        for (std::uint32_t i = 0; i < missing; ++i) held.push_back(make_packet(10000 * missing + i));
        ASSERT_EQ(quorl::testing::run_async(a.db->store_packets(held)), held.size());

        auto tls = client_tls_config();
        auto stream = std::make_shared<TlsStream>(asio::make_strand(runtime::io()), *tls);
        asio::ip::tcp::endpoint a_addr(asio::ip::make_address("127.0.0.1"), a.port());
        stream->lowest_layer().connect(a_addr);
        SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
        stream->handshake(asio::ssl::stream_base::client);
        LinkOptions options;
        options.kind = LinkKind::Outgoing;
        options.first_messages.push_back(wire::Client{wire::AnnounceListeningPort{b.port()}});
        options.offer_inventory_window = day;
        auto strand = stream->get_executor();
        auto link = asio::co_spawn(strand, run_peer_link(stream, a_addr, b.server->link_context(), options),
                                   asio::use_future);

        EXPECT_TRUE(eventually([&] { return b.stored_seeds().size() == missing; }, 30000ms));
        std::vector<data::Bytes32> want;
        for (const auto& p : held) want.push_back(p.packet_seed);
        EXPECT_EQ(sorted(b.stored_seeds()), sorted(want));

        asio::post(strand, [keep = stream] {
            boost::system::error_code ignored;
            keep->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        });
        ASSERT_EQ(link.wait_for(10s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace quorl::network::testing
