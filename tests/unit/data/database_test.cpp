#include "data/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "data/sqlite_statement.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace quorl::data {
namespace {

namespace fs = std::filesystem;

// Runs an operation to completion from plain test code.
template <class T>
T await(asio::awaitable<T> operation) {
    // The context belongs to this call and run() returns once the coroutine has finished, so get()
    // finds its result ready. An exception thrown in the operation travels through the future and
    // is rethrown here, which the tests of failures rely on.
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// Everything but the time follows from id, so two calls with the same arguments give equal packets
// and different ids give different seeds. The sequence is id modulo 4: id 7 gives 3, id 5 gives 1.
ScrambledMessage make_packet(std::uint8_t id, std::optional<std::int32_t> received_at) {
    ScrambledMessage packet;
    packet.sequence = id % 4;
    packet.packet_seed.fill(id);
    packet.chain_link.fill(static_cast<std::uint8_t>(id ^ 0xa5));
    for (std::size_t i = 0; i < packet.data.size(); ++i) {
        // The cast keeps the low 8 bits, so the pattern wraps: for id 7, byte 36 is 252 + 7 = 259,
        // stored as 3.
        packet.data[i] = static_cast<std::uint8_t>(i * 7 + id);
    }
    packet.received_at = received_at;
    return packet;
}

// A table name cannot be a bound parameter, so it is joined into the text; callers pass fixed
// names.
std::int64_t count_rows(Database& db, const std::string& table) {
    return await(db.run([table](SqliteConnection& connection) {
        SqliteStatement query(connection, "SELECT COUNT(*) FROM " + table);
        query.step();
        return query.column_int64(0);
    }));
}

// A missing time becomes -1, which keeps the list as long as the input and makes the gap visible
// in a comparison.
std::vector<std::int32_t> received_times(const std::vector<ScrambledMessage>& packets) {
    std::vector<std::int32_t> times;
    for (const auto& p : packets) times.push_back(p.received_at.value_or(-1));
    return times;
}

// Records the text of every statement the connection runs, on the database's thread.
class StatementLog {
public:
    // SQLite keeps the address of this object as the callback's context, so the log must not move
    // while tracing is on. Awaiting the registration means that the next operation on the database
    // is already traced.
    explicit StatementLog(Database& db) : db_(db) {
        await(db_.run([this](SqliteConnection& connection) {
            sqlite3_trace_v2(connection.handle(), SQLITE_TRACE_STMT, &StatementLog::record, this);
        }));
    }
    // Tracing is switched off, and that awaited, before texts_ is destroyed; otherwise a later
    // statement would write into a dead object. The log must therefore end before the database
    // does.
    ~StatementLog() {
        await(db_.run([](SqliteConnection& connection) {
            sqlite3_trace_v2(connection.handle(), 0, nullptr, nullptr);
        }));
    }
    // Taken after the traced operation was awaited, which orders it after the records.
    std::vector<std::string> take() { return std::exchange(texts_, {}); }

private:
    // A static function fits SQLite's C callback, and the context pointer leads back to the
    // object. sqlite3_sql returns the text as prepared, with its ? marks, so the records do not
    // depend on the bound values.
    static int record(unsigned, void* self, void* statement, void*) {
        static_cast<StatementLog*>(self)->texts_.emplace_back(
            sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    }
    Database& db_;
    std::vector<std::string> texts_;
};

// The inner scope releases the first instance, so the second open meets a file that already has
// the tables and a row. It must neither fail on them nor replace them.
TEST(Database, CreatesTheExactSchemaAndReopeningKeepsRows) {
    quorl::testing::TempDir dir;
    const std::string path = dir.file("node_storage");
    {
        auto db = await(Database::open_instance(path));
        EXPECT_TRUE(await(db->store_packet(make_packet(1, 100))));
    }
    auto db = await(Database::open_instance(path));
    EXPECT_EQ(await(db->all_packet_seeds()), std::vector<Bytes32>{make_packet(1, 100).packet_seed});

    // SQLite keeps each CREATE text as sent, minus "IF NOT EXISTS".
    const std::map<std::string, std::string> expected = {
        {"messages", "CREATE TABLE messages (\n"
                     "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                     "                message_id BLOB NOT NULL UNIQUE,\n"
                     "                timestamp INTEGER NOT NULL,\n"
                     "                message_data BLOB NOT NULL,\n"
                     "                message_type INTEGER NOT NULL,\n"
                     "                recipient_hash BLOB,\n"
                     "                created_at INTEGER DEFAULT (strftime('%s', 'now'))\n"
                     "            )"},
        {"scrambled_messages", "CREATE TABLE scrambled_messages (\n"
                               "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                               "                sequence INTEGER NOT NULL,\n"
                               "                packet_seed BLOB NOT NULL,\n"
                               "                chain_link BLOB NOT NULL,\n"
                               "                scrambled_data BLOB NOT NULL,\n"
                               "                received_at INTEGER DEFAULT (strftime('%s', 'now'))\n"
                               // added by the work and the first-seen migrations
                               "            , work_bits INTEGER, first_seen INTEGER)"},
        {"idx_messages_timestamp", "CREATE INDEX idx_messages_timestamp ON messages(timestamp)"},
        {"idx_messages_type", "CREATE INDEX idx_messages_type ON messages(message_type)"},
        {"idx_messages_recipient", "CREATE INDEX idx_messages_recipient ON "
                                   "messages(recipient_hash) WHERE recipient_hash IS NOT NULL"},
        {"idx_messages_message_id",
         "CREATE UNIQUE INDEX idx_messages_message_id ON messages(message_id)"},
        {"idx_scrambled_sequence",
         "CREATE INDEX idx_scrambled_sequence ON scrambled_messages(sequence)"},
        {"idx_scrambled_hash", "CREATE INDEX idx_scrambled_hash ON scrambled_messages(packet_seed)"},
        {"idx_messages_created_at", "CREATE INDEX idx_messages_created_at ON messages(created_at)"},
        {"idx_scrambled_received_seed",
         "CREATE INDEX idx_scrambled_received_seed ON scrambled_messages(received_at, packet_seed)"},
        {"idx_scrambled_keep_age_order",
         "CREATE INDEX idx_scrambled_keep_age_order ON "
         "scrambled_messages(COALESCE(first_seen, received_at) + 86400 * work_bits)"},
        {"idx_scrambled_work_unknown",
         "CREATE INDEX idx_scrambled_work_unknown ON scrambled_messages(id) WHERE work_bits IS NULL"},
        {"idx_scrambled_age",
         "CREATE INDEX idx_scrambled_age ON scrambled_messages(COALESCE(first_seen, received_at))"},
    };
    // The filter leaves out SQLite's own objects: the automatic index behind the UNIQUE column has
    // no SQL text, and AUTOINCREMENT adds a table whose name starts with sqlite_.
    auto actual = await(db->run([](SqliteConnection& connection) {
        std::map<std::string, std::string> schema;
        SqliteStatement query(connection,
                              "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL AND "
                              "name NOT LIKE 'sqlite_%'");
        while (query.step()) {
            // The texts are copied because SQLite may reuse the column memory at the next step.
            schema.emplace(std::string(query.column_text(0)), std::string(query.column_text(1)));
        }
        return schema;
    }));
    // Whole maps are compared, so an extra table or index fails the test just as a missing one
    // does. A change to the schema needs its exact text, spaces included, in the list above.
    EXPECT_EQ(actual, expected);

    // Write-ahead log with a sync at every commit, seen from another connection too.
    SqliteConnection other(path);
    // The journal mode is recorded in the file, so a separate connection can report it.
    SqliteStatement mode(other, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
    // The synchronous setting belongs to a connection and not to the file, so it has to be asked
    // on the database's own one.
    EXPECT_EQ(await(db->run([](SqliteConnection& connection) {
                  SqliteStatement sync(connection, "PRAGMA synchronous");
                  sync.step();
                  return sync.column_int64(0);
              })),
              2);  // FULL
}

TEST(Database, OpenFailuresCarrySqlitesMessage) {
    quorl::testing::TempDir dir;
    {
        // SQLite reads the header when it first needs the file, so junk gets past the bare open
        // and fails at the first real access. The coroutine has to report that late failure as
        // well.
        std::FILE* junk = std::fopen(dir.file("junk").c_str(), "wb");
        ASSERT_NE(junk, nullptr);
        std::fputs("this is not an SQLite database, only some bytes of text to fill a page", junk);
        std::fclose(junk);
    }
    // A directory exists at the path but cannot be opened as a file, unlike the first case, whose
    // parent directory is missing.
    fs::create_directory(dir.file("a_directory"));
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.file("missing/node_storage"), "unable to open database file"},
        {dir.file("a_directory"), "unable to open database file"},
        {dir.file("junk"), "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            await(Database::open_instance(c.path));
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "open succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Kind::System);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST(Database, StorePacketDeduplicatesBySeedAndKeepsEveryField) {
    auto db = await(Database::open_instance(":memory:"));
    const auto packet = make_packet(7, 5);
    EXPECT_TRUE(await(db->store_packet(packet)));
    EXPECT_FALSE(await(db->store_packet(packet)));
    // Same seed, other contents: still the same packet as far as the store is concerned.
    auto altered = packet;
    // A changed byte and a new time under the old seed: the store has to answer false and keep the
    // first row. The reads below expect the original packet, with time 5 and not 9.
    altered.data[0] ^= 1;
    altered.received_at = 9;
    EXPECT_FALSE(await(db->store_packet(altered)));
    EXPECT_EQ(count_rows(*db, "scrambled_messages"), 1);

    // The bound is exclusive: a packet received at 5 is found since 4 and not since 5.
    EXPECT_EQ(await(db->packets_since(4)), std::vector<ScrambledMessage>{packet});
    EXPECT_TRUE(await(db->packets_since(5)).empty());
    EXPECT_EQ(await(db->packets_by_seeds({packet.packet_seed})), std::vector<ScrambledMessage>{packet});

    // Without a time of its own a packet gets the insertion time from SQLite.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock readings before and after bracket the insertion. Both they and SQLite's default
    // count whole seconds, so the inclusive comparisons hold even when all three fall in the same
    // second.
    EXPECT_TRUE(await(db->store_packet(make_packet(8, std::nullopt))));
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    auto stamped = await(db->packets_by_seeds({make_packet(8, std::nullopt).packet_seed}));
    ASSERT_EQ(stamped.size(), 1u);
    ASSERT_TRUE(stamped[0].received_at.has_value());
    EXPECT_GE(*stamped[0].received_at, before);
    EXPECT_LE(*stamped[0].received_at, after);
    // The expected packet takes over the time SQLite chose, so the one comparison below covers the
    // remaining fields.
    auto expected = make_packet(8, stamped[0].received_at);
    EXPECT_EQ(stamped[0], expected);
}

TEST(Database, PacketsSinceIsOldestFirstAndBoundedByTheLimit) {
    auto db = await(Database::open_instance(":memory:"));
    // Stored out of order; the query orders by received_at.
    for (std::int32_t t : {13, 10, 14, 12, 11}) {
        EXPECT_TRUE(await(db->store_packet(make_packet(static_cast<std::uint8_t>(t), t))));
    }
    // A limit of 0 asks for no rows and differs from no limit at all. The largest 32-bit limit has
    // to work as a plain upper bound, and a since of -1 lies below every stored time here.
    const struct {
        std::int64_t since;
        std::optional<std::uint32_t> limit;
        std::vector<std::int32_t> times;
    } cases[] = {
        {0, std::nullopt, {10, 11, 12, 13, 14}},
        {0, 0u, {}},
        {0, 3u, {10, 11, 12}},
        {11, std::nullopt, {12, 13, 14}},
        {11, 1u, {12}},
        {14, std::nullopt, {}},
        {-1, 4294967295u, {10, 11, 12, 13, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "since " << c.since << " limit "
                                        << (c.limit ? std::to_string(*c.limit) : "none"));
        EXPECT_EQ(received_times(await(db->packets_since(c.since, c.limit))), c.times);
    }

    // Without a limit at most 1000 rows come back: the oldest ones.
    std::vector<ScrambledMessage> many;
    for (int i = 0; i < 1005; ++i) {
        // All 1005 packets start from id 0 and would share one seed, so two bytes carry the index:
        // i = 260 gives 4 and 1. The third byte, 0xee, keeps them apart from the five packets
        // already stored.
        auto packet = make_packet(0, 1000 + i);
        packet.packet_seed[0] = static_cast<std::uint8_t>(i);
        packet.packet_seed[1] = static_cast<std::uint8_t>(i >> 8);
        packet.packet_seed[2] = 0xee;
        many.push_back(packet);
    }
    EXPECT_EQ(await(db->store_packets(many)), 1005u);
    // The five earlier packets, at 10 to 14, lie below the bound. Of the times 1000 to 2004 the
    // first thousand come back, ending at 1999.
    auto page = await(db->packets_since(999));
    ASSERT_EQ(page.size(), 1000u);
    EXPECT_EQ(page.front().received_at, 1000);
    EXPECT_EQ(page.back().received_at, 1999);
}

// 3,000 packets stamped in one second, between two neighbours: paging by (received_at, seed)
// returns each exactly once and in order; without a seed the same request is answered as
// before, the first page of that second again and again.
TEST(Database, PagesThroughACrowdedSecondExactlyOnce) {
    auto db = await(Database::open_instance(":memory:"));
    constexpr int kCrowd = 3000;
    std::vector<ScrambledMessage> packets;
    // The multiplication wraps at 32 bits and scatters the leading bytes: i = 1 starts with 0x9e
    // and i = 2 with 0x3c, so the second sorts first. Bytes 4 and 5 hold the index itself, which
    // keeps the seeds distinct up to 65,535.
    auto with_seed = [](int i, std::int32_t at) {
        auto packet = make_packet(static_cast<std::uint8_t>(i), at);
        // Seeds in no particular order relative to the insertion order.
        const std::uint32_t mixed = static_cast<std::uint32_t>(i) * 2654435761u;
        for (int b = 0; b < 4; ++b) packet.packet_seed[b] = static_cast<std::uint8_t>(mixed >> (24 - 8 * b));
        packet.packet_seed[4] = static_cast<std::uint8_t>(i >> 8);
        packet.packet_seed[5] = static_cast<std::uint8_t>(i);
        return packet;
    };
    for (int i = 0; i < kCrowd; ++i) packets.push_back(with_seed(i, 500));
    packets.push_back(with_seed(kCrowd, 499));
    packets.push_back(with_seed(kCrowd + 1, 501));
    ASSERT_EQ(await(db->store_packets(packets)), packets.size());

    // With 1000 the crowd fills three pages exactly and the neighbour at 501 stands alone on a
    // fourth. With 7 it takes 429 pages, the last holding four rows of second 500 and the one at
    // 501. So a page may end on the edge of the second or inside it.
    for (const std::uint32_t limit : {1000u, 7u}) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit);
        std::vector<ScrambledMessage> seen;
        // The first request has no seed, so its bound is exclusive and the packet at 499 stays
        // out.
        std::int64_t since = 499;
        std::optional<Bytes32> after;
        // An empty page ends the loop. The bound of 6000 rounds is far above the 430 needed and
        // stops a paging that no longer advances; the size check below then fails.
        for (int page = 0; page < 2 * kCrowd; ++page) {
            auto rows = await(db->packets_since(since, limit, after));
            if (rows.empty()) break;
            ASSERT_LE(rows.size(), limit);
            // Time and seed must come from the same last row, since together they mark the
            // position. The time alone would either repeat or skip the rest of its second.
            since = *rows.back().received_at;
            after = rows.back().packet_seed;
            seen.insert(seen.end(), rows.begin(), rows.end());
        }
        // The 3000 packets of the crowd and the one at 501.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCrowd + 1));
        std::set<Bytes32> distinct;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            distinct.insert(seen[i].packet_seed);
            if (i > 0) {
                const auto& a = seen[i - 1];
                const auto& b = seen[i];
                // Strict order on the pair means no neighbours are equal, and the set below
                // confirms that no seed appears twice anywhere.
                EXPECT_TRUE(a.received_at < b.received_at ||
                            (a.received_at == b.received_at && a.packet_seed < b.packet_seed))
                    << "at " << i;
            }
        }
        EXPECT_EQ(distinct.size(), seen.size());
        EXPECT_EQ(seen.back().received_at, 501);
    }

    // Without a seed: what an older client asks. The answer is the oldest page, ordered.
    auto first = await(db->packets_since(499, 1000u));
    ASSERT_EQ(first.size(), 1000u);
    EXPECT_EQ(await(db->packets_since(499, 1000u)), first);
    // All thousand rows lie in second 500, so order by seed alone is the full order here.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end(),
                               [](const auto& a, const auto& b) { return a.packet_seed < b.packet_seed; }));
    // A seed position inside a second: only greater seeds of that second, then later seconds.
    auto rest = await(db->packets_since(500, std::nullopt, first.back().packet_seed));
    ASSERT_EQ(rest.size(), 1000u);
    EXPECT_GT(rest.front().packet_seed, first.back().packet_seed);
    // An explicit limit may exceed the default page. After the first 1000 seeds there remain 2000
    // of the crowd and the one at 501, which makes 2001.
    auto tail = await(db->packets_since(500, 5000u, first.back().packet_seed));
    EXPECT_EQ(tail.size(), static_cast<std::size_t>(kCrowd - 1000 + 1));
}

TEST(Database, BatchStoreCountsOnlyNewPackets) {
    auto db = await(Database::open_instance(":memory:"));
    const auto a = make_packet(1, 50);
    const auto b = make_packet(2, 51);
    const auto c = make_packet(3, 52);
    // The second copy is caught within the same batch, though neither was stored when the call
    // began.
    EXPECT_EQ(await(db->store_packets({a, a})), 1u);
    // Here a is already stored and the second b repeats the first, so b and c count once each.
    EXPECT_EQ(await(db->store_packets({a, b, c, b})), 2u);
    EXPECT_EQ(await(db->store_packets({})), 0u);
    EXPECT_EQ(count_rows(*db, "scrambled_messages"), 3);
    EXPECT_EQ(await(db->all_packet_seeds()),
              (std::vector<Bytes32>{a.packet_seed, b.packet_seed, c.packet_seed}));
    // Unknown seeds are ignored; rows come back in row order whatever the list order.
    EXPECT_EQ(await(db->packets_by_seeds({c.packet_seed, make_packet(9, 1).packet_seed, a.packet_seed})),
              (std::vector<ScrambledMessage>{a, c}));
    EXPECT_TRUE(await(db->packets_by_seeds({})).empty());
}

// The index on packet_seed is not unique, so the schema would accept a second row. One row per
// seed rests on the count and the insert of one store running without another store's statements
// between them.
TEST(Database, ConcurrentStoresOfOnePacketInsertOneRow) {
    auto db = await(Database::open_instance(":memory:"));
    asio::thread_pool callers(4);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 64; ++i) {
        // The seeds alternate between two, so 32 callers compete for each and exactly one of them
        // may be told true.
        const auto packet = make_packet(static_cast<std::uint8_t>(i % 2), 100);
        results.push_back(asio::co_spawn(callers, db->store_packet(packet), asio::use_future));
    }
    int stored = 0;
    // Collecting each result also rethrows an exception from any of the stores, so a failed call
    // cannot pass as a duplicate.
    for (auto& result : results) stored += result.get() ? 1 : 0;
    callers.join();
    EXPECT_EQ(stored, 2);  // one per distinct seed
    EXPECT_EQ(count_rows(*db, "scrambled_messages"), 2);
}

TEST(Database, RowsOfAnotherShapeAreSkippedAndIntegersAreNarrowed) {
    // The rows go in through raw SQL, since a packet object cannot hold a wrong size or type.
    // Narrowing keeps the low bits: 258 = 256 + 2 reads as 2, 4294967301 = 2^32 + 5 reads as 5,
    // and 4294967295 reads as -1. A value of another type drops the row instead of being
    // converted.
    const struct {
        const char* name;
        int seed_bytes, chain_bytes, data_bytes;  // 32 bytes of text instead when seed is "text seed"
        const char* sequence;     // SQL literal
        const char* received_at;  // SQL literal
        bool kept;
        std::uint8_t sequence_read;
        std::optional<std::int32_t> received_read;
    } cases[] = {
        {"well formed", 32, 32, 512, "2", "7", true, 2, 7},
        {"sequence low 8 bits", 32, 32, 512, "258", "7", true, 2, 7},
        {"received_at low 32 bits", 32, 32, 512, "1", "4294967301", true, 1, 5},
        {"received_at as signed", 32, 32, 512, "1", "4294967295", true, 1, -1},
        {"received_at null", 32, 32, 512, "1", "NULL", true, 1, std::nullopt},
        {"short seed", 31, 32, 512, "1", "7", false, 0, std::nullopt},
        {"long chain link", 32, 33, 512, "1", "7", false, 0, std::nullopt},
        {"short data", 32, 32, 511, "1", "7", false, 0, std::nullopt},
        {"text sequence", 32, 32, 512, "'one'", "7", false, 0, std::nullopt},
        {"text received_at", 32, 32, 512, "1", "'late'", false, 0, std::nullopt},
        {"real received_at", 32, 32, 512, "1", "7.5", false, 0, std::nullopt},
        {"text seed", 32, 32, 512, "1", "7", false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = await(Database::open_instance(":memory:"));
        const std::string insert =
            std::string("INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, "
                        "scrambled_data, received_at) VALUES (") +
            (std::string_view(c.name) == "text seed" ? std::string("printf('%.32c', 'x')")
                                                     : "zeroblob(" + std::to_string(c.seed_bytes) + ")") +
            ", " + c.sequence + ", zeroblob(" +
            std::to_string(c.chain_bytes) + "), zeroblob(" + std::to_string(c.data_bytes) +
            "), " + c.received_at + ")";
        await(db->run([insert](SqliteConnection& connection) { connection.execute(insert); }));
        // Rows without a received_at never match packets_since, so read by seed as well.
        auto since = await(db->packets_since(std::numeric_limits<std::int64_t>::min()));
        // The zero seed matches zeroblob(32). A 31-byte or text seed never equals it, so for those
        // two cases the read by time is the one that tests the skipping.
        auto by_seed = await(db->packets_by_seeds({Bytes32{}}));
        if (!c.kept) {
            EXPECT_TRUE(since.empty());
            EXPECT_TRUE(by_seed.empty());
            continue;
        }
        ScrambledMessage expected;
        expected.sequence = c.sequence_read;
        expected.received_at = c.received_read;
        EXPECT_EQ(by_seed, std::vector<ScrambledMessage>{expected});
        // Tests whether a time is present, not its value: the row read as -1 still counts, and the
        // NULL one does not.
        EXPECT_EQ(since.size(), c.received_read ? 1u : 0u);
    }
}

// The message_id is filled in directly and not derived from the contents, so a test can make two
// different messages share one id. Recipient and type are set together, as a direct message needs
// both.
Message make_message(std::uint8_t id, std::uint64_t timestamp, bool direct) {
    Message message;
    message.timestamp = timestamp;
    message.content[0] = 'h';
    message.content[1] = id;
    message.proof_of_work.fill(static_cast<std::uint8_t>(id + 1));
    message.message_id.fill(id);
    if (direct) {
        message.message_type = MessageType::DirectMessage;
        message.recipient_hash = Bytes32{};
        message.recipient_hash->fill(0x42);
    }
    return message;
}

// The store times equal the stamps for the three messages, so a read by either would give the same
// order; the next test separates the two.
TEST(Database, MessagesAreStoredOnceAndReadOldestFirst) {
    auto db = await(Database::open_instance(":memory:"));
    const auto early = make_message(1, 1000, false);
    const auto late = make_message(2, 3000, true);
    const auto middle = make_message(3, 2000, false);
    // Stored in the order of their stamps, each at a time of its own.
    await(db->store_messages({early}, 1000));
    await(db->store_messages({early}, 1500));
    // A second copy of a stored message_id is ignored even when its contents differ.
    auto altered = early;
    altered.timestamp = 1;
    // One batch holds a new message, a changed copy of a stored one and a repeat of the new one,
    // and adds a single row.
    await(db->store_messages({middle, altered, middle}, 2000));
    await(db->store_messages({late}, 3000));
    EXPECT_EQ(count_rows(*db, "messages"), 3);

    EXPECT_EQ(await(db->messages_since(0, 10)), (std::vector<Message>{early, middle, late}));
    // Also shows that the second store of early, at 1500, left its time at 1000; otherwise it
    // would be returned here.
    EXPECT_EQ(await(db->messages_since(1000, 10)), (std::vector<Message>{middle, late}));
    EXPECT_EQ(await(db->messages_since(0, 2)), (std::vector<Message>{early, middle}));
    EXPECT_TRUE(await(db->messages_since(0, 0)).empty());
    // SQLite takes a negative LIMIT as no limit.
    EXPECT_EQ(await(db->messages_since(0, -1)).size(), 3u);

    // The indexed columns hold the type index and the recipient (NULL when absent).
    auto columns = await(db->run([](SqliteConnection& connection) {
        // The length of a NULL recipient is NULL, which column_int64 reads as 0, so public rows
        // end in 1, 0 and the direct one in 0, 32. The stamp 1 of the ignored copy must not
        // appear.
        SqliteStatement query(connection,
                              "SELECT timestamp, message_type, recipient_hash IS NULL, "
                              "length(recipient_hash) FROM messages ORDER BY timestamp");
        std::vector<std::vector<std::int64_t>> rows;
        while (query.step()) {
            rows.push_back({query.column_int64(0), query.column_int64(1), query.column_int64(2),
                            query.column_int64(3)});
        }
        return rows;
    }));
    EXPECT_EQ(columns, (std::vector<std::vector<std::int64_t>>{
                           {1000, 0, 1, 0}, {2000, 0, 1, 0}, {3000, 1, 0, 32}}));
}

// The sender chooses a message's timestamp: the store places every message by when it first
// stored it, and shows its own stamp. A stamp far ahead cannot pin a message below every later
// one or keep it in the window, and one far behind cannot hide it above what was already read.
TEST(Database, MessagesArePlacedWhenTheyWereFirstStoredWhateverTheirStamp) {
    auto db = await(Database::open_instance(":memory:"));
    const std::int64_t stored = 1'700'000'000;
    const auto ten_years_ahead = make_message(1, stored + 10 * 365 * 86400, false);
    const auto day_behind = make_message(2, stored - 86400, false);
    const auto on_time = make_message(3, stored, false);
    const auto later = make_message(4, stored + 60, false);  // arrives a minute later, stamped then
    const auto three_hours_behind = make_message(5, stored + 120 - 3 * 3600, false);
    // The three share one store time, so their row ids decide the order, although their stamps
    // would sort them as day_behind, on_time, ten_years_ahead.
    await(db->store_messages({ten_years_ahead, day_behind, on_time}, stored));
    await(db->store_messages({later}, stored + 60));
    await(db->store_messages({three_hours_behind}, stored + 120));
    // Stored again later: the first store's time stands.
    await(db->store_messages({ten_years_ahead}, stored + 5000));

    // Ties keep the order of storing; each message keeps its own stamp.
    EXPECT_EQ(await(db->messages_since(stored - 1, -1)),
              (std::vector<Message>{ten_years_ahead, day_behind, on_time, later, three_hours_behind}));
    // Every one leaves the window by its store time, like any message of that time.
    EXPECT_EQ(await(db->messages_since(stored, -1)), (std::vector<Message>{later, three_hours_behind}));
    // The bound is exclusive, so the message stored at this very second has left the window. The
    // one after it stays although its stamp is almost three hours older than the bound.
    EXPECT_EQ(await(db->messages_since(stored + 60, -1)), std::vector<Message>{three_hours_behind});
    EXPECT_EQ(await(db->messages_since(stored + 120, -1)), std::vector<Message>{});
}

// Pins the SQL down to the character, so any change to a statement, its spacing or the order of
// statements shows up here.
TEST(Database, SendsTheStatementTextsExactly) {
    auto db = await(Database::open_instance(":memory:"));
    const std::string count = "SELECT COUNT(*) FROM scrambled_messages WHERE packet_seed = ?";
    const std::string insert5 =
        "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, scrambled_data, "
        "received_at) VALUES (?, ?, ?, ?, ?)";
    // With no time given the column is left out altogether. Binding NULL instead would store NULL
    // and bypass the column's default.
    const std::string insert4 =
        "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, scrambled_data) "
        "VALUES (?, ?, ?, ?)";
    const std::string select =
        "SELECT packet_seed, sequence, chain_link, scrambled_data, received_at FROM "
        "scrambled_messages WHERE ";
    const auto a = make_packet(1, 10);
    const auto b = make_packet(2, std::nullopt);
    const auto c = make_packet(3, 30);
    // The cases run in order on one database and build on each other: the third finds the packet
    // the first stored. The batch finds a present and c new, so it counts both before its one
    // insert, between BEGIN and COMMIT.
    const struct {
        const char* name;
        std::function<void(Database&)> operation;
        std::vector<std::string> texts;
    } cases[] = {
        {"store_packet with time", [&](Database& d) { await(d.store_packet(a)); }, {count, insert5}},
        {"store_packet without time", [&](Database& d) { await(d.store_packet(b)); }, {count, insert4}},
        {"store_packet present", [&](Database& d) { await(d.store_packet(a)); }, {count}},
        {"store_packets", [&](Database& d) { await(d.store_packets({a, c})); },
         {"BEGIN TRANSACTION", count, count, insert5, "COMMIT"}},
        {"packets_since", [&](Database& d) { await(d.packets_since(0, 5)); },
         {select + "received_at > ? ORDER BY received_at ASC, packet_seed ASC LIMIT ?"}},
        {"packets_since after a seed", [&](Database& d) { await(d.packets_since(0, 5, a.packet_seed)); },
         {select + "received_at >= ? AND (received_at > ? OR packet_seed > ?) "
                   "ORDER BY received_at ASC, packet_seed ASC LIMIT ?"}},
        {"all_packet_seeds", [&](Database& d) { await(d.all_packet_seeds()); },
         {"SELECT packet_seed FROM scrambled_messages"}},
        {"packets_by_seeds", [&](Database& d) {
             // The statement gets one ? for each seed, so its text grows with the list.
             await(d.packets_by_seeds({a.packet_seed, b.packet_seed, c.packet_seed}));
         },
         {select + "packet_seed IN (?,?,?)"}},
        {"packets_by_seeds one", [&](Database& d) { await(d.packets_by_seeds({a.packet_seed})); },
         {select + "packet_seed IN (?)"}},
        {"store_message", [&](Database& d) { await(d.store_message(make_message(1, 5, false))); },
         {"INSERT OR IGNORE INTO messages (message_id, timestamp, message_data, message_type, "
          "recipient_hash) VALUES (?, ?, ?, ?, ?)"}},
        {"messages_since", [&](Database& d) { await(d.messages_since(0, 5)); },
         {"SELECT message_data FROM messages WHERE created_at > ? ORDER BY created_at ASC, id ASC LIMIT ?"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh log for each case is attached after the setup and detached at the end of the
        // round, so it holds the statements of this one operation.
        StatementLog log(*db);
        test.operation(*db);
        EXPECT_EQ(log.take(), test.texts);
    }
}

TEST(Database, FailedBatchRollsBackAndLaterWritesReachTheFile) {
    quorl::testing::TempDir dir;
    const std::string path = dir.file("client_storage");
    auto db = await(Database::open_instance(path));
    // A second connection to the same file installs the triggers and later sees just what was
    // committed.
    SqliteConnection other(path);

    const struct {
        const char* name;
        const char* trigger;
        std::function<void(Database&)> failing_batch;
        const char* table;
    } cases[] = {
        {"packets",
         "CREATE TRIGGER refuse BEFORE INSERT ON scrambled_messages WHEN NEW.sequence = 3 "
         "BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END",
         [](Database& d) {
             // Id 3 has sequence 3 and sets off the trigger, after ids 1 and 2 were accepted; they
             // must disappear again. Id 5, with sequence 1, stands behind the failure.
             await(d.store_packets({make_packet(1, 1), make_packet(2, 2), make_packet(3, 3),
                                    make_packet(5, 5)}));
         },
         "scrambled_messages"},
        {"messages",
         "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.timestamp = 3 "
         "BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END",
         [](Database& d) {
             // The same pattern by timestamp: two rows go in, the third is refused and a fourth
             // would follow.
             await(d.store_messages({make_message(1, 1, false), make_message(2, 2, true),
                                     make_message(3, 3, false), make_message(4, 4, false)}));
         },
         "messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both triggers are called refuse, so each has to be dropped before the next round creates
        // its own.
        other.execute(c.trigger);
        try {
            c.failing_batch(*db);
            ADD_FAILURE() << "batch succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Kind::System);
            EXPECT_EQ(error.message(), "refused by test trigger");
        }
        // The error must not reach the caller with the transaction still open, or the next batch
        // could not begin one of its own.
        EXPECT_FALSE(await(db->run([](SqliteConnection& connection) { return connection.in_transaction(); })));
        EXPECT_EQ(count_rows(*db, c.table), 0);
        // A transaction left open would hold the file's write lock and make this fail.
        other.execute("DROP TRIGGER refuse");
    }

    // The next single store is committed: another connection sees it.
    EXPECT_TRUE(await(db->store_packet(make_packet(6, 6))));
    await(db->store_message(make_message(6, 6, false)));
    // Both counts come from one statement on the other connection, where uncommitted rows would
    // not show. One row in each table means the single stores were committed and nothing of the
    // failed batches came back.
    SqliteStatement check(other,
                          "SELECT (SELECT COUNT(*) FROM scrambled_messages), "
                          "(SELECT COUNT(*) FROM messages)");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_int64(0), 1);
    EXPECT_EQ(check.column_int64(1), 1);
}

// A file of another program's schema is refused before anything in it changes: no write-ahead
// log, no table or index of ours added.
TEST(Database, AnotherProgramsSchemaIsRefusedUnchanged) {
    struct Case {
        std::string name;
        std::string schema;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"our table name, other columns", "CREATE TABLE scrambled_messages (x INTEGER)",
         "table scrambled_messages has no column sequence"},
        {"only other tables", "CREATE TABLE moz_places (id INTEGER); CREATE TABLE moz_bookmarks (id INTEGER)",
         "it holds tables of another program (moz_places, moz_bookmarks)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quorl::testing::TempDir dir;
        const std::string path = dir.file("foreign.db");
        // Describes the file by its object names and journal mode. Both connection and statements
        // end with the call, so none of them is open while the database under test tries the file.
        auto schema_of = [&] {
            SqliteConnection connection(path);
            SqliteStatement query(connection, "SELECT group_concat(name) FROM sqlite_master");
            query.step();
            std::string names(query.column_text(0));
            SqliteStatement mode(connection, "PRAGMA journal_mode");
            mode.step();
            return names + " journal=" + std::string(mode.column_text(0));
        };
        {
            SqliteConnection connection(path);
            // The second schema holds two statements, and sqlite3_exec runs them in turn.
            sqlite3_exec(connection.handle(), c.schema.c_str(), nullptr, nullptr, nullptr);
        }
        const std::string before = schema_of();
        try {
            await(Database::open_instance(path));
            ADD_FAILURE() << "opened";
        } catch (const Error& e) {
            // The whole text is compared: the path, then the reason, naming the missing column or
            // the tables found.
            EXPECT_EQ(e.message(), "Refusing database " + path + ": " + c.error);
        }
        EXPECT_EQ(schema_of(), before);
        // Without this the comparison above would prove little: a file already in write-ahead mode
        // would look the same before and after.
        EXPECT_EQ(before.find("journal=wal"), std::string::npos);
    }
    // An empty file and one of ours open alike.
    quorl::testing::TempDir dir;
    // The returned database is dropped at the end of the statement, so the next open meets a
    // closed file that already has the store's own tables.
    await(Database::open_instance(dir.file("ours.db")));
    EXPECT_NO_THROW(await(Database::open_instance(dir.file("ours.db"))));
}

// A process opens its database once; a second open stops the program. This runs in a child
// process of its own so that no other test has opened one before.
TEST(DatabaseDeathTest, ADatabaseIsOpenedOncePerProcess) {
    // In this style the child starts the test program afresh and runs just this test, so it
    // inherits neither threads nor an opened database.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Uses open and not Database::open_instance, which the other tests call many times in one
    // process. The exit codes tell how far a failing run got: 8 when the first open or its store
    // did not work, 9 when the second open returned.
    auto scenario = [] {
        auto database = await(open(":memory:"));
        if (!database || !await(database->store_packet(make_packet(1, 1)))) std::_Exit(8);
        await(open(":memory:"));
        std::_Exit(9);
    };
    // A nonzero exit is not enough: the child's error output must contain this text, so neither
    // exit code above can pass as the expected death.
    EXPECT_DEATH(scenario(), "Database already initialized");
}

}  // namespace
}  // namespace quorl::data
