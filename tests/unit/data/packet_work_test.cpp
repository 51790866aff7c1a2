// The cap's order: packets with the least work for their age go first, a bit of work counting
// as a day of age; and an older store gains the work of its rows when it is opened.
#include "data/packet_work.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/database.h"
#include "data/proof_of_work.h"
#include "data/sqlite_statement.h"
#include "data/store_pruning.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace quorl::data {
namespace {

using quorl::testing::run_async;

constexpr std::int64_t kOrderNow = 1'800'000'000;
constexpr std::int64_t kOrderDay = 86400;

Bytes32 seed_of(std::uint32_t n) {
    Bytes32 seed{};
    for (int b = 0; b < 4; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    seed[31] = 0x3c;
    return seed;
}

// A row as the store holds it; work_bits NULL when `work` is negative, first_seen NULL unless given.
void insert_row(SqliteConnection& c, std::uint32_t n, std::int64_t received_at, int work, const Bytes32& link = {},
                std::optional<std::int64_t> first_seen = std::nullopt) {
    SqliteStatement insert(c, "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, scrambled_data, "
                              "received_at, work_bits, first_seen) VALUES (?, 0, ?, zeroblob(512), ?, ?, ?)");
    insert.bind_blob(1, seed_of(n));
    insert.bind_blob(2, link);
    insert.bind_int64(3, received_at);
    if (work < 0) {
        insert.bind_null(4);
    } else {
        insert.bind_int64(4, work);
    }
    if (first_seen) {
        insert.bind_int64(5, *first_seen);
    } else {
        insert.bind_null(5);
    }
    insert.step();
}

std::vector<std::uint32_t> stored_numbers(SqliteConnection& c) {
    SqliteStatement query(c, "SELECT packet_seed FROM scrambled_messages ORDER BY id");
    std::vector<std::uint32_t> numbers;
    while (query.step()) {
        const auto seed = query.column_blob(0);
        numbers.push_back(seed[0] | (seed[1] << 8) | (seed[2] << 16) | (static_cast<std::uint32_t>(seed[3]) << 24));
    }
    return numbers;
}

// Rows in storing order, then the order the cap takes them one at a time: the lowest age (first
// seen anywhere, else received here) + one day per bit of work first, storing order between equals.
TEST(KeepOrder, TheCapTakesTheLeastWorkForItsAgeFirst) {
    struct Row {
        const char* name;
        std::int64_t age_seconds;
        int work_bits;  // -1: not yet counted
        std::optional<std::int64_t> first_seen_age = std::nullopt;
    };
    const std::vector<Row> rows = {
        {"2 extra bits, just now", 0, 26},                   // key now + 26 d
        {"minimum, a day old", kOrderDay, 24},                     // now + 23 d
        {"minimum, just now", 0, 24},                         // now + 24 d
        {"2 extra bits, three days old", 3 * kOrderDay, 26},       // now + 23 d, stored after its equal
        {"minimum, two days old", 2 * kOrderDay, 24},              // now + 22 d
        {"1 extra bit, a day and a second old", kOrderDay + 1, 25},  // now + 24 d - 1 s
        {"below today's minimum, just now", 0, 20},           // now + 20 d
        {"6 extra bits, ten days old", 10 * kOrderDay, 30},        // now + 20 d, stored after its equal
        {"work not yet counted", 0, -1},                      // no key: first
        {"the most work counted", 0, 64},                     // now + 64 d
        {"minimum, fetched just now, first seen 3 days ago", 0, 24, 3 * kOrderDay},  // now + 21 d
    };
    const std::vector<std::string> expected = {
        "work not yet counted",
        "below today's minimum, just now",
        "6 extra bits, ten days old",
        "minimum, fetched just now, first seen 3 days ago",
        "minimum, two days old",
        "minimum, a day old",
        "2 extra bits, three days old",
        "1 extra bit, a day and a second old",
        "minimum, just now",
        "2 extra bits, just now",
        "the most work counted",
    };
    quorl::testing::TempDir dir;
    auto db = run_async(Database::open_instance(dir.file("node_storage")));
    const auto taken = run_async(db->run([&rows](SqliteConnection& c) {
        for (std::uint32_t i = 0; i < rows.size(); ++i) {
            std::optional<std::int64_t> first_seen;
            if (rows[i].first_seen_age) first_seen = kOrderNow - *rows[i].first_seen_age;
            insert_row(c, i, kOrderNow - rows[i].age_seconds, rows[i].work_bits, {}, first_seen);
        }
        std::vector<std::string> order;
        for (std::size_t round = 0; round < rows.size(); ++round) {
            const auto before = stored_numbers(c);
            EXPECT_EQ(delete_least_kept_packets(c, 1), 1u);
            const auto after = stored_numbers(c);
            for (std::uint32_t n : before) {
                if (std::find(after.begin(), after.end(), n) == after.end()) order.emplace_back(rows[n].name);
            }
        }
        return order;
    }));
    EXPECT_EQ(taken, expected);
}

// The cap walks an index in its order rather than sorting the table each batch.
TEST(KeepOrder, DeletionWalksTheKeepOrderIndex) {
    quorl::testing::TempDir dir;
    auto db = run_async(Database::open_instance(dir.file("node_storage")));
    const auto plan = run_async(db->run([](SqliteConnection& c) {
        SqliteStatement query(c, "EXPLAIN QUERY PLAN SELECT id FROM scrambled_messages ORDER BY " +
                                     std::string(kKeepOrderKey) + " ASC, id ASC LIMIT 1000");
        std::string text;
        while (query.step()) text += std::string(query.column_text(3)) + "\n";
        return text;
    }));
    EXPECT_NE(plan.find("idx_scrambled_keep_age_order"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// A store whose cap ordered by received_at alone gets the index by age when opened, and loses
// the old one.
TEST(KeepOrder, AStoreOrderedByReceiptIsReindexedByAge) {
    quorl::testing::TempDir dir;
    const std::string path = dir.file("node_storage");
    {
        auto db = run_async(Database::open_instance(path));
        run_async(db->run([](SqliteConnection& c) {
            c.execute("DROP INDEX idx_scrambled_keep_age_order");
            c.execute("CREATE INDEX idx_scrambled_keep_order ON scrambled_messages(received_at + 86400 * work_bits)");
        }));
        db->wait_idle();
    }
    auto db = run_async(Database::open_instance(path));
    const auto names = run_async(db->run([](SqliteConnection& c) {
        SqliteStatement query(c, "SELECT name FROM sqlite_master WHERE name LIKE 'idx_scrambled_keep%' ORDER BY name");
        std::vector<std::string> found;
        while (query.step()) found.emplace_back(query.column_text(0));
        return found;
    }));
    EXPECT_EQ(names, std::vector<std::string>{"idx_scrambled_keep_age_order"});
    db->wait_idle();
}

// A store written before work counted (no work_bits column) is migrated in place when opened:
// every row, over more than one backfill transaction, gets the work of its chain link; the
// packets are untouched; opening again changes nothing.
TEST(KeepOrder, AnOlderStoreGainsTheWorkOfItsRows) {
    quorl::testing::TempDir dir;
    const std::string path = dir.file("node_storage");
    const std::uint32_t kRows = static_cast<std::uint32_t>(kWorkBitsBackfillRows) + 7;
    std::vector<Bytes32> links;
    for (std::uint32_t n = 0; n < kRows; ++n) {
        Bytes32 link{};
        for (int b = 0; b < 4; ++b) link[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
        links.push_back(link);
    }
    // A few links with real work, so the counted values are not all 0 or 1.
    for (std::uint32_t n = 0; n < 3; ++n) links[n * 1000] = *find_proof_of_work(static_cast<std::uint8_t>(8 + n));
    {
        SqliteConnection old(path);
        old.execute("CREATE TABLE scrambled_messages (\n"
                    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                    "                sequence INTEGER NOT NULL,\n"
                    "                packet_seed BLOB NOT NULL,\n"
                    "                chain_link BLOB NOT NULL,\n"
                    "                scrambled_data BLOB NOT NULL,\n"
                    "                received_at INTEGER DEFAULT (strftime('%s', 'now'))\n"
                    "            )");
        old.execute("BEGIN TRANSACTION");
        for (std::uint32_t n = 0; n < kRows; ++n) {
            SqliteStatement insert(old, "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, "
                                        "scrambled_data, received_at) VALUES (?, 0, ?, zeroblob(512), ?)");
            insert.bind_blob(1, seed_of(n));
            insert.bind_blob(2, links[n]);
            insert.bind_int64(3, kOrderNow);
            insert.step();
        }
        old.execute("COMMIT");
    }
    auto check = [&] {
        auto db = run_async(Database::open_instance(path));
        const auto counted = run_async(db->run([](SqliteConnection& c) {
            SqliteStatement query(c, "SELECT chain_link, work_bits, typeof(work_bits) FROM scrambled_messages ORDER BY id");
            std::vector<std::pair<Bytes32, std::int64_t>> rows;
            while (query.step()) {
                EXPECT_EQ(query.column_text(2), "integer");
                Bytes32 link{};
                const auto blob = query.column_blob(0);
                std::copy(blob.begin(), blob.end(), link.begin());
                rows.emplace_back(link, query.column_int64(1));
            }
            return rows;
        }));
        ASSERT_EQ(counted.size(), kRows);
        std::size_t mismatches = 0;
        for (std::uint32_t n = 0; n < kRows; ++n) {
            if (counted[n].first != links[n] || counted[n].second != proof_of_work_bits(links[n])) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u);
        for (std::uint32_t n = 0; n < 3; ++n) EXPECT_GE(counted[n * 1000].second, 8 + n);
        db->wait_idle();
    };
    check();
    check();
}

}  // namespace
}  // namespace quorl::data
