// Retention and the cap on a node's store, on a real file: old rows go, recent ones stay, the
// store stays under its cap however much is stored, and a full disk makes room.
#include "data/store_upkeep.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/sqlite_statement.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/unix_time.h"

namespace quorl::data {
namespace {

using quorl::testing::run_async;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// A packet with a seed of its own, `n` spread over four bytes; the store checks nothing else.
ScrambledMessage packet(std::uint32_t n, std::optional<std::int32_t> received_at) {
    ScrambledMessage p;
    for (int b = 0; b < 4; ++b) p.packet_seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    p.packet_seed[31] = 0x5a;
    p.sequence = static_cast<std::uint8_t>(n % 4);
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 31 + n);
    p.received_at = received_at;
    return p;
}

std::int64_t rows(Database& db, const std::string& where = "1") {
    return run_async(db.run([where](SqliteConnection& c) {
        SqliteStatement query(c, "SELECT COUNT(*) FROM scrambled_messages WHERE " + where);
        query.step();
        return query.column_int64(0);
    }));
}

StoreSize size_of(Database& db) {
    return run_async(db.run([](SqliteConnection& c) { return measure_store(c); }));
}

TEST(StoreUpkeep, RetentionDeletesWhatIsOlderAndKeepsTheRest) {
    quorl::testing::TempDir dir;
    auto db = run_async(Database::open_instance(dir.file("node_storage")));
    std::vector<ScrambledMessage> packets;
    std::uint32_t n = 0;
    // More than two deletion batches of expired rows, some just inside the retention, and rows
    // without a stamp, which retention leaves alone.
    for (int i = 0; i < 2500; ++i) packets.push_back(packet(n++, static_cast<std::int32_t>(kNow - 40 * kDay)));
    for (int i = 0; i < 100; ++i) packets.push_back(packet(n++, static_cast<std::int32_t>(kNow - 30 * kDay + 60)));
    ASSERT_EQ(run_async(db->store_packets(packets)), packets.size());
    run_async(db->run([](SqliteConnection& c) {
        for (std::uint32_t i = 0; i < 5; ++i) {
            SqliteStatement insert(c, "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, "
                                      "scrambled_data, received_at) VALUES (?, 0, ?, ?, NULL)");
            const auto p = packet(100'000 + i, std::nullopt);
            insert.bind_blob(1, p.packet_seed);
            insert.bind_blob(2, p.chain_link);
            insert.bind_blob(3, p.data);
            insert.step();
        }
    }));

    auto upkeep = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::days(30), 0}, [] { return kNow; });
    const UpkeepRound round = run_async(upkeep->round());
    EXPECT_EQ(round.expired, 2500u);
    EXPECT_EQ(round.over_cap, 0u);
    EXPECT_EQ(rows(*db), 105);
    EXPECT_EQ(rows(*db, "received_at IS NULL"), 5);
    // The log was cut after the deletions.
    EXPECT_EQ(round.size.wal_bytes, 0u);

    // Nothing left to do: a second round deletes nothing; retention 0 keeps everything.
    EXPECT_EQ(run_async(upkeep->round()).expired, 0u);
    auto forever = std::make_shared<StoreUpkeep>(db, StorageLimits{}, [] { return kNow + 400 * kDay; });
    EXPECT_EQ(run_async(forever->round()).expired, 0u);
    EXPECT_EQ(rows(*db), 105);
}

// Thousands of packets share one second of received_at; the cap still deletes those stored
// first. Seeds run backwards here, so an order by (received_at, seed) would delete the newest.
TEST(StoreUpkeep, TheCapDeletesInStoringOrderWithinOneSecond) {
    quorl::testing::TempDir dir;
    auto db = run_async(Database::open_instance(dir.file("node_storage")));
    std::vector<ScrambledMessage> packets;
    for (std::uint32_t n = 3000; n > 0; --n) packets.push_back(packet(n, static_cast<std::int32_t>(kNow)));
    ASSERT_EQ(run_async(db->store_packets(packets)), packets.size());

    const auto deleted = run_async(db->run([](SqliteConnection& c) { return delete_least_kept_packets(c, 2000); }));
    EXPECT_EQ(deleted, 2000u);
    std::vector<Bytes32> stored_last;
    for (std::uint32_t n = 1000; n > 0; --n) stored_last.push_back(packet(n, std::nullopt).packet_seed);
    EXPECT_EQ(run_async(db->packets_by_seeds(stored_last)).size(), 1000u);
    EXPECT_EQ(rows(*db), 1000);
}

// The intake's stores on one thread, the upkeep running beside them on another, as in a node:
// tens of thousands of packets leave the store under its cap, with the newest kept, and new
// packets are still stored at the cap.
TEST(StoreUpkeep, TheStoreStaysUnderItsCapAndKeepsTheNewest) {
    quorl::testing::TempDir dir;
    const std::string path = dir.file("node_storage");
    auto db = run_async(Database::open_instance(path));
    constexpr std::uint64_t kCap = 8 * 1024 * 1024;

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    auto upkeep = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::days(30), kCap});
    auto run = [upkeep]() -> boost::asio::awaitable<void> { co_await upkeep->run(); };
    boost::asio::co_spawn(io, std::move(run), boost::asio::detached);
    std::thread thread([&io] { io.run(); });

    constexpr std::uint32_t kBatch = 500;
    constexpr std::uint32_t kPackets = 40'000;
    std::uint64_t largest = 0;
    std::vector<ScrambledMessage> last;
    for (std::uint32_t first = 0; first < kPackets; first += kBatch) {
        std::vector<ScrambledMessage> batch;
        for (std::uint32_t n = first; n < first + kBatch; ++n) batch.push_back(packet(n, std::nullopt));
        last = batch;
        run_async(db->store_received_packets(std::move(batch)));
        const StoreSize size = size_of(*db);
        largest = std::max(largest, size.file_bytes + size.wal_bytes);
    }
    // Let the last wake-up's round finish: a round after the last store sees nothing to do.
    const std::size_t seen = upkeep->rounds_run();
    for (int i = 0; i < 500 && upkeep->rounds_run() == seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const StoreSize after = size_of(*db);
    const auto file_bytes = std::filesystem::file_size(path);
    std::printf("cap %llu bytes: largest file+log %llu, after %llu (file %llu, in use %llu), rows %lld\n",
                static_cast<unsigned long long>(kCap), static_cast<unsigned long long>(largest),
                static_cast<unsigned long long>(after.file_bytes + after.wal_bytes),
                static_cast<unsigned long long>(file_bytes), static_cast<unsigned long long>(after.used_bytes),
                static_cast<long long>(rows(*db)));
    // The file stops growing near the cap: past it, every commit is followed by a deletion
    // batch. Its log comes on top until the round cuts it, at most the log's own bound.
    EXPECT_LE(file_bytes, kCap + kCap / 8);
    EXPECT_LE(largest, kCap + kCap / 8 + 4 * 1024 * 1024 + 1024 * 1024);
    EXPECT_LE(after.counted_bytes(), kCap);
    EXPECT_LT(rows(*db), static_cast<std::int64_t>(kPackets));
    std::vector<Bytes32> newest;
    for (const auto& p : last) newest.push_back(p.packet_seed);
    EXPECT_EQ(run_async(db->packets_by_seeds(newest)).size(), last.size());
    EXPECT_EQ(rows(*db, "received_at IS NULL"), 0);  // stamped by the node

    // At the cap new packets are still stored.
    std::vector<ScrambledMessage> more;
    for (std::uint32_t n = kPackets; n < kPackets + 10; ++n) more.push_back(packet(n, std::nullopt));
    const auto stored = run_async(db->store_received_packets(more));
    EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 10);

    run_async(db->observe_stores({}));
    io.stop();
    thread.join();
    db->wait_idle();
}

// A flood of minimum-work packets, some stored before and most after 50 packets with 2 bits
// more, brings the store past its cap: the round deletes minimum-work packets older and newer
// than the 50, and keeps every one of the 50.
TEST(StoreUpkeep, AtItsCapTheStoreKeepsThePacketsWithMoreWork) {
    quorl::testing::TempDir dir;
    auto db = run_async(Database::open_instance(dir.file("node_storage")));
    constexpr std::uint64_t kCap = 2 * 1024 * 1024;
    constexpr unsigned kMinimum = 24;
    constexpr std::uint32_t kBefore = 1000, kExtra = 50, kAfter = 6000;  // about 5 MB in all
    auto store = [&db](std::uint32_t first, std::uint32_t count, unsigned work) {
        std::vector<ScrambledMessage> batch;
        for (std::uint32_t n = first; n < first + count; ++n) batch.push_back(packet(n, std::nullopt));
        std::vector<unsigned> bits(batch.size(), work);
        const auto stored = run_async(db->store_received_packets(std::move(batch), std::move(bits)));
        ASSERT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<std::ptrdiff_t>(count));
    };
    store(0, kBefore, kMinimum);
    store(kBefore, kExtra, kMinimum + 2);
    for (std::uint32_t first = kBefore + kExtra; first < kBefore + kExtra + kAfter; first += 500) {
        store(first, 500, kMinimum);
    }
    ASSERT_GT(size_of(*db).counted_bytes(), 2 * kCap);

    auto upkeep = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::seconds(0), kCap});
    const UpkeepRound round = run_async(upkeep->round());
    EXPECT_LE(round.size.counted_bytes(), kCap);
    auto held = [&db](std::uint32_t first, std::uint32_t count) {
        std::vector<Bytes32> seeds;
        for (std::uint32_t n = first; n < first + count; ++n) seeds.push_back(packet(n, std::nullopt).packet_seed);
        return run_async(db->packets_by_seeds(std::move(seeds))).size();
    };
    EXPECT_EQ(held(kBefore, kExtra), kExtra);
    EXPECT_EQ(held(0, kBefore), 0u);
    const std::size_t newer_kept = held(kBefore + kExtra, kAfter);
    std::printf("cap %llu bytes: kept %u of %u with 2 more bits, %zu of %u older and %zu of %u newer minimum-work\n",
                static_cast<unsigned long long>(kCap), static_cast<unsigned>(held(kBefore, kExtra)), kExtra,
                held(0, kBefore), kBefore, newer_kept, kAfter);
    EXPECT_GT(newer_kept, 0u);
    EXPECT_LT(newer_kept, kAfter);
    EXPECT_EQ(held(kBefore + kExtra + kAfter - 1, 1), 1u);  // the newest minimum-work packet stays
    EXPECT_EQ(static_cast<std::size_t>(rows(*db)), kExtra + newer_kept);

    // What the cap gave up is remembered, so that a peer with more room cannot hand it back: the
    // deleted seeds, and a frontier below which a packet reported from elsewhere is refused.
    const auto& frontier = *db->cap_frontier();
    EXPECT_TRUE(frontier.declined(packet(0, std::nullopt).packet_seed));
    EXPECT_FALSE(frontier.declined(packet(kBefore, std::nullopt).packet_seed));
    const std::int64_t now = unix_seconds_now();
    EXPECT_TRUE(frontier.ranks_below(now - 3600, kMinimum));  // older than what went, no more work
    EXPECT_FALSE(frontier.ranks_below(now, kMinimum + 2));     // as kept as the packets that stayed
    // A store with room again takes back what was given up.
    auto roomy = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::seconds(0), 100 * kCap});
    run_async(roomy->round());
    EXPECT_FALSE(frontier.frontier().has_value());
    EXPECT_FALSE(frontier.declined(packet(0, std::nullopt).packet_seed));
    EXPECT_FALSE(frontier.ranks_below(now - 3600, kMinimum));
}

// A full disk (here the database at its page limit) makes the next round give up the oldest
// tenth of the packets, and the store takes packets again.
TEST(StoreUpkeep, AFullDiskMakesRoomByDeletingTheOldest) {
    quorl::testing::TempDir dir;
    auto db = run_async(Database::open_instance(dir.file("node_storage")));
    std::vector<ScrambledMessage> old;
    for (std::uint32_t n = 0; n < 3000; ++n) old.push_back(packet(n, static_cast<std::int32_t>(kNow - 10 + n / 1000)));
    ASSERT_EQ(run_async(db->store_packets(old)), old.size());

    auto upkeep = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::days(30), 0}, [] { return kNow; });
    run_async(upkeep->watch_stores());
    run_async(db->run([](SqliteConnection& c) {
        checkpoint_log(c);
        c.execute("PRAGMA max_page_count = 1");  // no more pages than it has
    }));
    std::uint32_t n = 10'000;
    std::optional<std::string> failure;
    for (int i = 0; i < 1000 && !failure; ++i) {
        try {
            run_async(db->store_received_packets({packet(n++, std::nullopt)}));
        } catch (const Error& e) {
            failure = e.what();
        }
    }
    ASSERT_EQ(failure, "database or disk is full");

    const UpkeepRound round = run_async(upkeep->round());
    EXPECT_TRUE(round.disk_full);
    EXPECT_GE(round.over_cap, 250u);
    EXPECT_LT(round.over_cap, 1500u);
    // The oldest went first.
    EXPECT_EQ(run_async(db->packets_by_seeds({packet(0, std::nullopt).packet_seed})).size(), 0u);
    EXPECT_EQ(run_async(db->packets_by_seeds({packet(2999, std::nullopt).packet_seed})).size(), 1u);
    const auto stored = run_async(db->store_received_packets({packet(n++, std::nullopt)}));
    EXPECT_EQ(stored, std::vector<bool>{true});

    // Without a new failure, the next round leaves the packets alone.
    EXPECT_FALSE(run_async(upkeep->round()).disk_full);
    run_async(db->observe_stores({}));
}

}  // namespace
}  // namespace quorl::data
