// A packet's age across nodes: the earliest time any node reported it decides when it goes,
// whenever it reached this store, and a store made before first_seen was kept still opens.
#include "data/first_seen.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "data/database.h"
#include "data/sqlite_statement.h"
#include "data/store_upkeep.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "util/unix_time.h"

namespace quorl::data {
namespace {

using quorl::testing::run_async;

constexpr std::int64_t kSecondsPerDay = 86400;

ScrambledMessage aged_test_packet(std::uint8_t n) {
    ScrambledMessage p;
    p.packet_seed.fill(n);
    p.chain_link.fill(static_cast<std::uint8_t>(n ^ 0x55));
    p.data.fill(n);
    return p;
}

std::optional<std::int64_t> first_seen_column(Database& db, std::uint8_t n, const char* column) {
    return run_async(db.run([n, column](SqliteConnection& c) -> std::optional<std::int64_t> {
        SqliteStatement query(c, std::string("SELECT ") + column + " FROM scrambled_messages WHERE packet_seed = ?");
        query.bind_blob(1, aged_test_packet(n).packet_seed);
        if (!query.step() || query.column_type(0) != SqliteType::Integer) return std::nullopt;
        return query.column_int64(0);
    }));
}

// Expiry goes by first_seen where a peer reported one, else by received_at; the seed index
// loses what expiry deleted; the answer to a fetch carries the age, never past now.
TEST(FirstSeen, AgeIsTheEarliestReportAndDecidesExpiry) {
    quorl::testing::TempDir dir;
    auto db = run_async(Database::open_instance(dir.file("node_storage")));
    run_async(db->enable_seed_index());
    // 1: received now, first seen 40 days ago (a peer got it late); 2: received now, first seen
    // 10 days ago; 3: no report. All three are stamped with the store's clock as received_at.
    const std::int64_t now = unix_seconds_now();
    const std::vector<std::optional<std::int64_t>> reported = {now - 40 * kSecondsPerDay, now - 10 * kSecondsPerDay, std::nullopt};
    auto stored = run_async(db->store_received_packets({aged_test_packet(1), aged_test_packet(2), aged_test_packet(3)}, {}, reported));
    ASSERT_EQ(stored, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(first_seen_column(*db, 1, "first_seen"), now - 40 * kSecondsPerDay);
    EXPECT_EQ(first_seen_column(*db, 3, "first_seen"), std::nullopt);
    ASSERT_TRUE(first_seen_column(*db, 3, "received_at").has_value());
    EXPECT_EQ(db->seed_index()->size(), 3u);

    const std::int64_t received = *first_seen_column(*db, 3, "received_at");
    auto aged = run_async(aged_packets_by_seeds(*db, {aged_test_packet(1).packet_seed, aged_test_packet(3).packet_seed}, received + 100));
    ASSERT_EQ(aged.size(), 2u);
    for (const auto& a : aged) {
        if (a.packet.packet_seed == aged_test_packet(1).packet_seed) {
            EXPECT_EQ(a.first_seen, now - 40 * kSecondsPerDay);
        } else {
            EXPECT_EQ(a.first_seen, received);  // no report: its received_at
        }
        EXPECT_FALSE(a.packet.received_at.has_value());
    }

    // A report from the future is never passed on as such.
    auto capped = run_async(aged_packets_by_seeds(*db, {aged_test_packet(1).packet_seed}, now - 50 * kSecondsPerDay));
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0].first_seen, now - 50 * kSecondsPerDay);

    auto upkeep = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::days(30), 0}, [now] { return now + 60; });
    EXPECT_EQ(run_async(upkeep->round()).expired, 1u);
    EXPECT_FALSE(first_seen_column(*db, 1, "received_at").has_value());
    EXPECT_TRUE(first_seen_column(*db, 3, "received_at").has_value());
    EXPECT_FALSE(db->seed_index()->contains(aged_test_packet(1).packet_seed));
    EXPECT_TRUE(db->seed_index()->contains(aged_test_packet(3).packet_seed));
}

// A store written before first_seen existed gains the column at open, keeps its rows, and
// judges their age by received_at.
TEST(FirstSeen, AnOlderStoreIsMigratedAndKeepsItsRows) {
    quorl::testing::TempDir dir;
    const std::string path = dir.file("node_storage");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE scrambled_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sequence INTEGER "
                           "NOT NULL, packet_seed BLOB NOT NULL, chain_link BLOB NOT NULL, scrambled_data BLOB NOT "
                           "NULL, received_at INTEGER DEFAULT (strftime('%s', 'now')));"
                           "INSERT INTO scrambled_messages (sequence, packet_seed, chain_link, scrambled_data, "
                           "received_at) VALUES (0, zeroblob(32), zeroblob(32), zeroblob(512), 1000);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    auto db = run_async(Database::open_instance(path));
    run_async(db->enable_seed_index());
    EXPECT_EQ(db->seed_index()->size(), 1u);
    auto upkeep = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::days(1), 0}, [] { return 1000 + kSecondsPerDay - 1; });
    EXPECT_EQ(run_async(upkeep->round()).expired, 0u);
    auto later = std::make_shared<StoreUpkeep>(db, StorageLimits{std::chrono::days(1), 0}, [] { return 1001 + kSecondsPerDay; });
    EXPECT_EQ(run_async(later->round()).expired, 1u);
    EXPECT_EQ(db->seed_index()->size(), 0u);
}

}  // namespace
}  // namespace quorl::data
