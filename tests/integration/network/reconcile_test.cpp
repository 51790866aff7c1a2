// Real nodes on loopback reconciling their stores: a newcomer gets everything its peer keeps, a
// node that was away gets what it missed, however old, and both directions at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/database.h"
#include "data/scrambled_message.h"
#include "data/sqlite_statement.h"
#include "integration/support/line_node.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "integration/support/stored_packets.h"
#include "util/unix_time.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


// Packets that pass a node's checks at zero bits of work, stamped as received at `received_at`.
std::vector<data::ScrambledMessage> make_packets(std::size_t n, std::int64_t received_at, std::mt19937_64& random) {
    std::vector<data::ScrambledMessage> out(n);
    for (auto& p : out) {
        for (auto& b : p.chain_link) b = static_cast<std::uint8_t>(random());
        for (auto& b : p.data) b = static_cast<std::uint8_t>(random());
        p.sequence = static_cast<std::uint8_t>(random() % 4);
        p.packet_seed = data::derive_packet_seed(p.chain_link, p.sequence);
        p.received_at = static_cast<std::int32_t>(received_at);
    }
    return out;
}

// `per_minute` packets for each of the last `minutes` minutes, the oldest last.
std::vector<data::ScrambledMessage> last_minutes(int minutes, std::size_t per_minute, std::mt19937_64& random) {
    std::vector<data::ScrambledMessage> packets;
    for (int minute = 1; minute <= minutes; ++minute) {
        auto batch = make_packets(per_minute, unix_seconds_now() - minute * 60, random);
        packets.insert(packets.end(), batch.begin(), batch.end());
    }
    return packets;
}

void store_before_start(const LineNode& node, const std::vector<data::ScrambledMessage>& packets) {
    std::filesystem::create_directories(node.home->quorl_dir());
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto db = co_await data::Database::open_instance(node.storage());
        EXPECT_EQ(co_await db->store_packets(packets), packets.size());
    });
}

bool eventually_stored(const LineNode& node, std::size_t count, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stored_packet_count(node.storage()) == count) return true;
        std::this_thread::sleep_for(200ms);
    }
    return stored_packet_count(node.storage()) == count;
}

// A fresh node linked to one peer that holds 20,000 packets of the last hour holds all of them
// soon after: far past the newest 4096 of the described catch-up.
TEST(Reconciliation, AFreshNodeGetsEveryPacketOfItsPeersLastHour) {
    std::mt19937_64 random(20000);
    LineNode a, b;
    const auto packets = last_minutes(50, 400, random);
    store_before_start(a, packets);
    a.start("", "0");
    b.start("", "0", {"--bootstrap", a.address()});
    EXPECT_TRUE(eventually_stored(b, packets.size(), 60s)) << stored_packet_count(b.storage());
    b.stop();
    a.stop();
}

// A node that was away two days gets every packet its peer keeps, from two days and from 25
// hours ago too, and its peer gets the ones only the returning node held: both directions.
TEST(Reconciliation, ANodeThatWasAwayGetsEveryPacketItsPeerKeeps) {
    std::mt19937_64 random(2);
    LineNode a, b;
    const auto two_days = make_packets(3000, unix_seconds_now() - 2 * 86400, random);
    const auto a_day_and_more = make_packets(500, unix_seconds_now() - 25 * 3600, random);
    const auto recent = make_packets(500, unix_seconds_now() - 600, random);
    const auto only_b = make_packets(200, unix_seconds_now() - 3 * 86400, random);
    std::vector<data::ScrambledMessage> a_holds = two_days;
    a_holds.insert(a_holds.end(), a_day_and_more.begin(), a_day_and_more.end());
    a_holds.insert(a_holds.end(), recent.begin(), recent.end());
    std::vector<data::ScrambledMessage> b_holds = recent;
    b_holds.insert(b_holds.end(), only_b.begin(), only_b.end());
    store_before_start(a, a_holds);
    store_before_start(b, b_holds);
    a.start("", "0");
    b.start("", "0", {"--bootstrap", a.address()});
    const std::size_t all = a_holds.size() + only_b.size();
    EXPECT_TRUE(eventually_stored(b, all, 60s)) << stored_packet_count(b.storage());
    EXPECT_TRUE(eventually_stored(a, all, 60s)) << stored_packet_count(a.storage());
    b.stop();
    a.stop();
}

// A packet this node deleted for age does not come back from a peer that keeps it longer: the
// peer got it late, but reports when it was first seen, and that is past this node's retention.
TEST(Reconciliation, APacketDeletedForAgeDoesNotComeBack) {
    std::mt19937_64 random(30);
    LineNode a, b;
    const auto old = make_packets(1, unix_seconds_now() - 40 * 86400, random);
    const auto recent = make_packets(300, unix_seconds_now() - 600, random);
    // b stored the packet 40 days ago; its first round of upkeep deletes it.
    store_before_start(b, old);
    b.start("", "0");
    ASSERT_TRUE(eventually_stored(b, 0, 30s)) << stored_packet_count(b.storage());
    b.stop();

    // a received it an hour ago from a peer that had first seen it 40 days ago, and keeps 60 days.
    auto late = old;
    late[0].received_at = static_cast<std::int32_t>(unix_seconds_now() - 3600);
    std::vector<data::ScrambledMessage> a_holds = late;
    a_holds.insert(a_holds.end(), recent.begin(), recent.end());
    store_before_start(a, a_holds);
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto db = co_await data::Database::open_instance(a.storage());
        const std::int64_t first_seen = unix_seconds_now() - 40 * 86400;
        const data::Bytes32 seed = old[0].packet_seed;
        co_await db->run([first_seen, seed](data::SqliteConnection& c) {
            data::SqliteStatement update(c, "UPDATE scrambled_messages SET first_seen = ? WHERE packet_seed = ?");
            update.bind_int64(1, first_seen);
            update.bind_blob(2, seed);
            update.step();
        });
    });
    a.start("retention_days = 60\n", "0");
    b.start("", "0", {"--bootstrap", a.address()});
    ASSERT_TRUE(eventually_stored(b, recent.size(), 60s)) << stored_packet_count(b.storage());
    // Reconciliation found the old packet missing at once, with the recent ones; it was refused.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(stored_packet_count(b.storage()), recent.size());
    EXPECT_EQ(stored_packet_count(a.storage()), a_holds.size());
    b.stop();
    a.stop();
}

// A store at its cap gives up packets its peer, with more room, keeps: reconciliation finds them
// missing at every round, and fetching them back would only push out others. Once the cap has
// settled, a new round (the peer restarts) brings nothing into the store.
TEST(Reconciliation, APacketTheCapGaveUpIsNotFetchedBack) {
    std::mt19937_64 random(4);
    LineNode a, b;
    const auto packets = last_minutes(30, 400, random);
    store_before_start(b, packets);
    a.start("max_storage_mb = 4\n", "0");
    b.start("", "0", {"--bootstrap", a.address()});
    // The catch-up ends with the cap's share of the 12,000: the store stops changing.
    std::int64_t settled = -1;
    for (int quiet = 0, i = 0; quiet < 10 && i < 600; ++i) {
        std::this_thread::sleep_for(500ms);
        const std::int64_t row = last_stored_row(a.storage());
        quiet = row == settled && row > 0 ? quiet + 1 : 0;
        settled = row;
    }
    const std::size_t kept = stored_packet_count(a.storage());
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, packets.size());
    b.stop();
    b.start("", "0", {"--bootstrap", a.address()});
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(last_stored_row(a.storage()), settled) << "the cap's share was " << kept;
    EXPECT_EQ(stored_packet_count(b.storage()), packets.size());
    b.stop();
    a.stop();
}

}  // namespace
}  // namespace quorl::testing
