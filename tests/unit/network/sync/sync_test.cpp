#include <gtest/gtest.h>

#include <algorithm>

#include "network/node_harness.h"
#include "network/sync/sync_session.h"
#include "support/log_capture.h"

namespace quorl::network::testing {
namespace {

using quorl::testing::LogCapture;

std::vector<data::Bytes32> seeds_of(const std::vector<data::ScrambledMessage>& packets) {
    std::vector<data::Bytes32> out;
    for (const auto& p : packets) out.push_back(p.packet_seed);
    return out;
}

std::vector<data::ScrambledMessage> packets(std::uint32_t first, std::uint32_t count) {
    std::vector<data::ScrambledMessage> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(make_packet(first + i));
    return out;
}

// The SyncRequests and SyncResponses a peer has received, in order.
template <class T>
std::vector<T> received(const TestPeer& peer) {
    std::vector<T> out;
    for (const auto& m : peer.messages()) {
        if (auto* client = std::get_if<wire::Client>(&m)) {
            if (auto* x = std::get_if<T>(&client->message)) out.push_back(*x);
        }
    }
    return out;
}

TEST(PeerSync, AnswersInventoryAndRequestsFromTheDatabase) {
    LogCapture log("quorl::network::server");
    TestNode node;
    auto stored = packets(1, 10);
    for (const auto& p : stored) ASSERT_TRUE(node.store(p));
    TestPeer peer(node.port());

    // Everything present: no reply.
    peer.send(wire::Client{wire::SyncInventory{seeds_of(stored), 4}});
    ASSERT_TRUE(peer.barrier());
    EXPECT_TRUE(received<wire::SyncRequest>(peer).empty());
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Received sync inventory from " + peer.local_text() + " with 10 seeds"));

    // Missing seeds are all requested, in inventory order, with the batch size unchanged.
    auto unknown = packets(100, 3);
    std::vector<data::Bytes32> offered = {stored[0].packet_seed, unknown[0].packet_seed, stored[1].packet_seed,
                                          unknown[1].packet_seed, unknown[2].packet_seed};
    peer.send(wire::Client{wire::SyncInventory{offered, 7}});
    ASSERT_TRUE(eventually([&] { return received<wire::SyncRequest>(peer).size() == 1; }));
    EXPECT_EQ(received<wire::SyncRequest>(peer)[0], (wire::SyncRequest{seeds_of(unknown), 7}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Found 3 missing seeds, requesting from " + peer.local_text()));

    struct Case {
        std::string name;
        std::vector<data::Bytes32> seeds;
        std::uint32_t batch;
        std::vector<data::Bytes32> allowed;  // the answer is drawn from these (row order is SQLite's)
        std::size_t expect_count;
        bool expect_more;
    };
    std::vector<data::Bytes32> ten = seeds_of(stored);
    const std::vector<Case> cases = {
        {"batch 0 of ten", ten, 0, {}, 0, true},
        {"three asked, one stored", {unknown[0].packet_seed, stored[4].packet_seed, unknown[1].packet_seed}, 3,
         {stored[4].packet_seed}, 1, false},
        {"ten stored, all asked: only four fit one frame", ten, 10, ten, 4, true},
        {"batch smaller than the list", ten, 2, {ten[0], ten[1]}, 2, true},
        {"batch larger than the list", {ten[5], ten[6]}, 50, {ten[5], ten[6]}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = received<wire::SyncResponse>(peer).size();
        peer.send(wire::Client{wire::SyncRequest{c.seeds, c.batch}});
        ASSERT_TRUE(eventually([&] { return received<wire::SyncResponse>(peer).size() == before + 1; }));
        auto response = received<wire::SyncResponse>(peer).back();
        auto got = sorted(seeds_of(response.scrambled_messages));
        EXPECT_EQ(got.size(), c.expect_count);
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());  // no duplicates
        for (const auto& seed : got) {
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), seed), c.allowed.end());
        }
        EXPECT_EQ(response.more_batches, c.expect_more);
        for (const auto& p : response.scrambled_messages) EXPECT_TRUE(p.received_at.has_value());
    }
}

TEST(PeerSync, AsksAgainUntilEverythingArrivesAndStopsWhenNothingComes) {
    LogCapture log("quorl::network::server");
    TestNode node;
    TestPeer peer(node.port());
    auto wanted = packets(200, 10);

    // The peer offers ten packets; the node asks, and asks again while answers say "more".
    peer.send(wire::Client{wire::SyncInventory{seeds_of(wanted), 4}});
    std::size_t served = 0;
    for (int round = 0; round < 10 && served < wanted.size(); ++round) {
        ASSERT_TRUE(eventually([&] { return received<wire::SyncRequest>(peer).size() == static_cast<std::size_t>(round + 1); }))
            << "round " << round;
        auto request = received<wire::SyncRequest>(peer).back();
        ASSERT_FALSE(request.missing_seeds.empty());
        EXPECT_EQ(request.missing_seeds.front(), wanted[served].packet_seed);
        std::vector<data::ScrambledMessage> batch;
        for (std::size_t i = 0; i < 4 && served < wanted.size(); ++i) batch.push_back(wanted[served++]);
        peer.send(wire::Client{wire::SyncResponse{batch, served < wanted.size()}});
    }
    ASSERT_TRUE(peer.barrier());
    EXPECT_EQ(received<wire::SyncRequest>(peer).size(), 3u);  // 10 packets, 4 at a time
    EXPECT_EQ(sorted(node.stored_seeds()), sorted(seeds_of(wanted)));

    // A peer that offers and then never delivers is asked a bounded number of times.
    auto never = packets(300, 6);
    peer.send(wire::Client{wire::SyncInventory{seeds_of(never), 100}});
    std::size_t asked = received<wire::SyncRequest>(peer).size();
    for (int round = 0; round < 20; ++round) {
        peer.send(wire::Client{wire::SyncResponse{{}, true}});
        ASSERT_TRUE(peer.barrier());
    }
    std::size_t follow_ups = received<wire::SyncRequest>(peer).size() - asked;
    EXPECT_GE(follow_ups, 1u);
    EXPECT_LE(follow_ups, static_cast<std::size_t>(kMaxSyncStallRounds) + 2);

    // Fetched packets pass the acceptance test before they are stored.
    auto bad = make_packet(400);
    bad.packet_seed[3] ^= 0x10;
    auto good = make_packet(401);
    peer.send(wire::Client{wire::SyncResponse{{bad, good}, false}});
    ASSERT_TRUE(peer.barrier());
    auto seeds = node.stored_seeds();
    EXPECT_NE(std::find(seeds.begin(), seeds.end(), good.packet_seed), seeds.end());
    EXPECT_EQ(std::find(seeds.begin(), seeds.end(), bad.packet_seed), seeds.end());
    EXPECT_TRUE(log.contains(spdlog::level::info, "Stored 1 new messages from sync with " + peer.local_text()));
}

// Packets a node fetches by sync reach its other links once, the known ones not again, and
// nothing goes back to the link they came from: catch-up spreads beyond one hop.
TEST(PeerSync, NewlyFetchedPacketsAreRelayedToTheOtherLinksOnly) {
    TestNode node;
    auto known = make_packet(500);
    ASSERT_TRUE(node.store(known));
    TestPeer source(node.port());
    TestPeer other(node.port());
    ASSERT_TRUE(eventually([&] { return node.server->link_context().peers->size() == 2; }));

    auto fresh = packets(501, 2);
    source.send(wire::Client{wire::SyncResponse{{known, fresh[0], fresh[1]}, false}});
    ASSERT_TRUE(eventually([&] { return node.stored_seeds().size() == 3; }));
    ASSERT_TRUE(source.barrier());
    ASSERT_TRUE(other.barrier());

    for (const auto& p : fresh) {
        EXPECT_EQ(other.count(wire::Scrambled{p}), 1u);
        EXPECT_EQ(source.count(wire::Scrambled{p}), 0u);
    }
    EXPECT_EQ(other.count(wire::Scrambled{known}), 0u);
}

}  // namespace
}  // namespace quorl::network::testing

namespace quorl::network::testing {
namespace {

// SQLite virtual-machine steps counted by a progress handler while installed.
int count_step(void* counter) {
    ++*static_cast<std::uint64_t*>(counter);
    return 0;
}

// A SyncInventory frame costs a look-up of its own seeds, not a walk over every stored row: the
// work it makes the database do does not grow with the table.
TEST(PeerSync, AnInventoryLooksUpOnlyItsOwnSeeds) {
    TestNode node;
    constexpr std::uint32_t kStored = 20000;
    ASSERT_EQ(quorl::testing::run_async(node.db->store_packets(packets(1, kStored))), kStored);
    TestPeer peer(node.port());

    auto steps = std::make_shared<std::uint64_t>(0);
    auto install = [steps](data::SqliteConnection& c) { sqlite3_progress_handler(c.handle(), 1, count_step, steps.get()); };
    quorl::testing::run_async(node.db->run(install));
    peer.send(wire::Client{wire::SyncInventory{{make_packet(1).packet_seed, make_packet(kStored + 1).packet_seed}, 4}});
    ASSERT_TRUE(peer.barrier());
    auto remove = [](data::SqliteConnection& c) { sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr); };
    quorl::testing::run_async(node.db->run(remove));

    EXPECT_EQ(received<wire::SyncRequest>(peer).size(), 1u);  // the unknown seed is asked for
    EXPECT_LT(*steps, std::uint64_t{kStored});
}

}  // namespace
}  // namespace quorl::network::testing
