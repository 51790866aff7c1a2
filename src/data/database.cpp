#include "data/database.h"
#include "data/first_seen.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "data/packet_row.h"
#include "data/packet_work.h"
#include "data/sqlite_statement.h"
#include "data/sqlite_transaction.h"
#include "util/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <vector>

namespace quorl::data {

namespace {

// Where a message is placed in time: when this store first stored it, on this machine's clock.
// The sender chooses the timestamp: one whose clock is behind would land above what a reader
// has already passed (or, two hours behind, never show), one stamped years ahead would sort
// below every later message and never leave the window.
#define QUORL_MESSAGE_PLACED_AT "created_at"

// Sent exactly as written, each on its own and in this order. The index on (received_at,
// packet_seed) serves the order of packets_since and the age-ordered deletions of the store's
// upkeep without scanning the whole table; it replaces an earlier index on received_at alone.
// The last one does the same for messages_since; it replaces an index on an earlier placement.
constexpr std::array<std::string_view, 12> kSchema = {
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                message_id BLOB NOT NULL UNIQUE,\n"
    "                timestamp INTEGER NOT NULL,\n"
    "                message_data BLOB NOT NULL,\n"
    "                message_type INTEGER NOT NULL,\n"
    "                recipient_hash BLOB,\n"
    "                created_at INTEGER DEFAULT (strftime('%s', 'now'))\n"
    "            )",
    "CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_messages_type ON messages(message_type)",
    "CREATE INDEX IF NOT EXISTS idx_messages_recipient ON messages(recipient_hash) WHERE "
    "recipient_hash IS NOT NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_message_id ON messages(message_id)",
    "CREATE TABLE IF NOT EXISTS scrambled_messages (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                sequence INTEGER NOT NULL,\n"
    "                packet_seed BLOB NOT NULL,\n"
    "                chain_link BLOB NOT NULL,\n"
    "                scrambled_data BLOB NOT NULL,\n"
    "                received_at INTEGER DEFAULT (strftime('%s', 'now'))\n"
    "            )",
    "CREATE INDEX IF NOT EXISTS idx_scrambled_sequence ON scrambled_messages(sequence)",
    "CREATE INDEX IF NOT EXISTS idx_scrambled_hash ON scrambled_messages(packet_seed)",
    "CREATE INDEX IF NOT EXISTS idx_scrambled_received_seed ON scrambled_messages(received_at, packet_seed)",
    "DROP INDEX IF EXISTS idx_scrambled_received_at",
    "DROP INDEX IF EXISTS idx_messages_placed_at",
    "CREATE INDEX IF NOT EXISTS idx_messages_created_at ON messages(created_at)",
};

// Write-ahead logging with a sync at every commit: what a store reported as stored is on disk,
// as with SQLite's default journal, at a fraction of the fsyncs (one per commit instead of
// several). Measured in bench/database_bench.cpp: about 4x the rows per second for single
// stores and 3x for batches. The file stays readable by the plain sqlite3 shell.
// An in-memory database keeps its "memory" journal; the pragma then changes nothing.
// The log is cut back to journal_size_limit after each checkpoint, so a burst of writes (a
// deletion round) does not leave a large file behind.
constexpr std::array<std::string_view, 3> kJournal = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=FULL",
    "PRAGMA journal_size_limit=4194304",
};

constexpr std::string_view kCountSeed =
    "SELECT COUNT(*) FROM scrambled_messages WHERE packet_seed = ?";
constexpr std::string_view kInsertPacketWithTime =
    "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, scrambled_data, "
    "received_at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertPacket =
    "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, scrambled_data) VALUES "
    "(?, ?, ?, ?)";
// The intake's insert: the node's clock, and the work the intake's check counted.
constexpr std::string_view kInsertReceivedPacket =
    "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, scrambled_data, work_bits, first_seen) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// Ties of received_at (one-second resolution) are ordered by seed, so a page boundary inside a
// crowded second is a well-defined position: (received_at, packet_seed).
constexpr std::string_view kPacketsSince =
    "SELECT packet_seed, sequence, chain_link, scrambled_data, received_at FROM "
    "scrambled_messages WHERE received_at > ? ORDER BY received_at ASC, packet_seed ASC LIMIT ?";
// The packets after the position (received_at, after_seed): a later second, or the same second
// and a greater seed (blobs compare bytewise). Written as a range on received_at so that the
// (received_at, packet_seed) index is walked in order and the LIMIT stops the scan.
constexpr std::string_view kPacketsAfterSeed =
    "SELECT packet_seed, sequence, chain_link, scrambled_data, received_at FROM "
    "scrambled_messages WHERE received_at >= ? AND (received_at > ? OR packet_seed > ?) "
    "ORDER BY received_at ASC, packet_seed ASC LIMIT ?";
constexpr std::string_view kPacketsAfterRow =
    "SELECT packet_seed, sequence, chain_link, scrambled_data, received_at, id FROM "
    "scrambled_messages WHERE id > ? AND received_at > ? ORDER BY id ASC LIMIT ?";
constexpr std::string_view kLastRow = "SELECT MAX(id) FROM scrambled_messages";
constexpr std::string_view kReceivedAfterRow =
    "SELECT received_at FROM scrambled_messages WHERE id > ? ORDER BY id ASC LIMIT 1";
// Read from the time index alone: its entries are small and hold the row id.
constexpr std::string_view kFirstRowSince =
    "SELECT MIN(id) FROM scrambled_messages INDEXED BY idx_scrambled_received_seed "
    "WHERE received_at > ? AND id > ?";
constexpr std::string_view kAllSeeds = "SELECT packet_seed FROM scrambled_messages";
constexpr std::string_view kPacketsBySeedsHead =
    "SELECT packet_seed, sequence, chain_link, scrambled_data, received_at FROM "
    "scrambled_messages WHERE packet_seed IN (";
constexpr std::string_view kInsertMessage =
    "INSERT OR IGNORE INTO messages (message_id, timestamp, message_data, message_type, "
    "recipient_hash) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertMessageStoredAt =
    "INSERT OR IGNORE INTO messages (message_id, timestamp, message_data, message_type, "
    "recipient_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kMessagesSince =
    "SELECT message_data FROM messages WHERE " QUORL_MESSAGE_PLACED_AT " > ? ORDER BY " QUORL_MESSAGE_PLACED_AT
    " ASC, id ASC LIMIT ?";
#undef QUORL_MESSAGE_PLACED_AT

bool seed_stored(SqliteConnection& connection, const Bytes32& seed) {
    SqliteStatementLease count(connection.cached(kCountSeed));
    count->bind_blob(1, seed);
    if (!count->step()) throw Error::system("COUNT(*) returned no row");
    return count->column_int64(0) > 0;
}

// Count-then-insert by seed. Atomic because every statement runs on the database's one thread.
// The work of rows stored here is filled in when the database is next opened.
bool insert_packet_if_new(SqliteConnection& connection, const ScrambledMessage& packet) {
    if (seed_stored(connection, packet.packet_seed)) return false;
    // Without a value SQLite's column default stamps the current time.
    const bool given = packet.received_at.has_value();
    SqliteStatementLease insert(connection.cached(given ? kInsertPacketWithTime : kInsertPacket));
    insert->bind_blob(1, packet.packet_seed);
    insert->bind_int64(2, packet.sequence);
    insert->bind_blob(3, packet.chain_link);
    insert->bind_blob(4, packet.data);
    if (given) insert->bind_int64(5, *packet.received_at);
    insert->step();
    return true;
}

// The intake's count-then-insert: this database's clock as received_at, whatever the packet
// arrived with, and the packet's work as counted by the intake.
bool insert_received_packet_if_new(SqliteConnection& connection, const ScrambledMessage& packet, unsigned work_bits,
                                   std::optional<std::int64_t> first_seen) {
    if (seed_stored(connection, packet.packet_seed)) return false;
    SqliteStatementLease insert(connection.cached(kInsertReceivedPacket));
    insert->bind_blob(1, packet.packet_seed);
    insert->bind_int64(2, packet.sequence);
    insert->bind_blob(3, packet.chain_link);
    insert->bind_blob(4, packet.data);
    insert->bind_int64(5, static_cast<std::int64_t>(std::min(work_bits, kMaxCountedWorkBits)));
    if (first_seen) {
        insert->bind_int64(6, *first_seen);
    } else {
        insert->bind_null(6);
    }
    insert->step();
    return true;
}

std::vector<ScrambledMessage> collect_packets(SqliteStatement& statement) {
    std::vector<ScrambledMessage> packets;
    while (statement.step()) {
        if (auto packet = packet_from_row(statement)) packets.push_back(*packet);
    }
    return packets;
}

// Without `stored_at` SQLite's column default stamps the current time.
void insert_message(SqliteConnection& connection, const Message& message,
                    std::optional<std::int64_t> stored_at = std::nullopt) {
    const std::string json = to_json(message);
    SqliteStatementLease insert(connection.cached(stored_at ? kInsertMessageStoredAt : kInsertMessage));
    insert->bind_blob(1, message.message_id);
    // Two's complement for timestamps past 2^63: a hostile message must not fail a whole batch.
    insert->bind_int64(2, static_cast<std::int64_t>(message.timestamp));
    insert->bind_blob(3, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    insert->bind_int64(4, static_cast<std::int64_t>(message.message_type));
    if (message.recipient_hash) {
        insert->bind_blob(5, *message.recipient_hash);
    } else {
        insert->bind_null(5);
    }
    if (stored_at) insert->bind_int64(6, *stored_at);
    insert->step();
}

// Set by the first open(): a role opens its database once.
std::atomic<bool> g_opened{false};

// The columns each of our tables must have for the statements above to work.
struct TableColumns {
    std::string_view table;
    std::array<std::string_view, 6> columns;
};
constexpr std::array<TableColumns, 2> kTables = {{
    {"messages", {"message_id", "timestamp", "message_data", "message_type", "recipient_hash", "created_at"}},
    {"scrambled_messages", {"sequence", "packet_seed", "chain_link", "scrambled_data", "received_at", "id"}},
}};

// Refuses, before anything is written, a file whose tables are another program's: one that
// has tables but none of ours, or one of our table names lacking a column we use. Reading
// sqlite_master also refuses a file that is not a database at all.
void refuse_foreign_schema(SqliteConnection& connection, const std::string& path) {
    std::vector<std::string> tables;
    {
        SqliteStatement query(connection,
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (query.step()) tables.emplace_back(query.column_text(0));
    }
    if (tables.empty()) return;
    bool ours = false;
    for (const auto& expected : kTables) {
        if (std::find(tables.begin(), tables.end(), expected.table) == tables.end()) continue;
        ours = true;
        std::vector<std::string> columns;
        // The table name is one of our constants, never outside input.
        SqliteStatement info(connection, fmt::format("SELECT name FROM pragma_table_info('{}')", expected.table));
        while (info.step()) columns.emplace_back(info.column_text(0));
        for (std::string_view column : expected.columns) {
            if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
                throw Error::text(fmt::format("Refusing database {}: table {} has no column {}", path,
                                              expected.table, column));
            }
        }
    }
    if (!ours) {
        throw Error::text(fmt::format("Refusing database {}: it holds tables of another program ({})", path,
                                      fmt::join(tables, ", ")));
    }
}

[[noreturn]] void die_opened_twice() {
    std::fputs("Database already initialized: open is called once per process\n", stderr);
    std::abort();
}

}  // namespace

Database::Database() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}

Database::~Database() {
    // Work already queued still runs; then the thread ends and the connection closes here.
    work_.reset();
    if (thread_.joinable()) thread_.join();
}

asio::awaitable<std::shared_ptr<Database>> Database::open_instance(std::string path) {
    std::shared_ptr<Database> database(new Database());
    auto open_and_create = [path = std::move(path)](Database& db) {
        db.connection_.emplace(path);
        refuse_foreign_schema(*db.connection_, path);
        for (std::string_view statement : kJournal) db.connection_->execute(statement);
        for (std::string_view statement : kSchema) db.connection_->execute(statement);
        migrate_work_bits(*db.connection_);
        migrate_first_seen(*db.connection_);
        index_keep_order(*db.connection_);
    };
    Database& db = *database;
    auto task = [&db, open_and_create = std::move(open_and_create)]() -> asio::awaitable<void> {
        open_and_create(db);
        co_return;
    };
    co_await await_uncancellable(database->context_.get_executor(), std::move(task));
    co_return database;
}

// After the commit: the index follows what the table holds.
void Database::index_stored(const std::vector<ScrambledMessage>& packets, const std::vector<bool>& stored) {
    if (!indexing_) return;
    for (std::size_t i = 0; i < packets.size() && i < stored.size(); ++i) {
        if (stored[i]) seed_index_->insert(packets[i].packet_seed);
    }
}

asio::awaitable<void> Database::enable_seed_index() {
    auto work = [this](SqliteConnection& connection) {
        if (indexing_) return;
        SqliteStatementLease all(connection.cached("SELECT packet_seed FROM scrambled_messages"));
        while (all->step()) {
            Bytes32 seed;
            if (copy_blob(*all, 0, seed)) seed_index_->insert(seed);
        }
        indexing_ = true;
        index_ready_.store(true);
    };
    co_await run(std::move(work));
}

// Each operation names its lambda before awaiting it: g++ 12 destroys the captures of a
// temporary lambda inside a co_await expression twice.
asio::awaitable<bool> Database::store_packet(ScrambledMessage packet) {
    auto work = [this, packet = std::move(packet)](SqliteConnection& connection) {
        const bool stored = insert_packet_if_new(connection, packet);
        if (stored && indexing_) seed_index_->insert(packet.packet_seed);
        return stored;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::size_t> Database::store_packets(std::vector<ScrambledMessage> packets) {
    auto work = [this, packets = std::move(packets)](SqliteConnection& connection) {
        auto flags = run_in_transaction(connection, [&] {
            std::vector<bool> stored;
            stored.reserve(packets.size());
            for (const auto& packet : packets) stored.push_back(insert_packet_if_new(connection, packet));
            return stored;
        });
        index_stored(packets, flags);
        return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::vector<bool>> Database::store_received_packets(std::vector<ScrambledMessage> packets,
                                                                   std::vector<unsigned> work_bits,
                                                                   std::vector<std::optional<std::int64_t>> first_seen) {
    first_seen.resize(packets.size());
    if (work_bits.size() != packets.size()) {
        work_bits.clear();
        for (const auto& packet : packets) work_bits.push_back(packet_work_bits(packet.chain_link));
    }
    auto work = [this, packets = std::move(packets), work_bits = std::move(work_bits),
                 first_seen = std::move(first_seen)](SqliteConnection& connection) {
        std::vector<bool> stored;
        try {
            stored = run_in_transaction(connection, [&] {
                std::vector<bool> flags;
                flags.reserve(packets.size());
                for (std::size_t i = 0; i < packets.size(); ++i) {
                    flags.push_back(insert_received_packet_if_new(connection, packets[i], work_bits[i], first_seen[i]));
                }
                return flags;
            });
        } catch (const std::exception& e) {
            if (observer_) {
                const std::string failure = e.what();
                observer_(connection, &failure);
            }
            throw;
        }
        index_stored(packets, stored);
        if (observer_) observer_(connection, nullptr);
        return stored;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<void> Database::observe_stores(StoreObserver observer) {
    auto work = [this, observer = std::move(observer)](SqliteConnection&) mutable { observer_ = std::move(observer); };
    co_await run(std::move(work));
}

asio::awaitable<std::vector<ScrambledMessage>> Database::packets_since(
    std::int64_t since, std::optional<std::uint32_t> limit, std::optional<Bytes32> after_seed) {
    const std::int64_t rows = limit.value_or(kDefaultPacketsSinceLimit);
    auto work = [since, rows, after_seed](SqliteConnection& connection) {
        if (!after_seed) {
            SqliteStatementLease query(connection.cached(kPacketsSince));
            query->bind_int64(1, since);
            query->bind_int64(2, rows);
            return collect_packets(*query);
        }
        SqliteStatementLease query(connection.cached(kPacketsAfterSeed));
        query->bind_int64(1, since);
        query->bind_int64(2, since);
        query->bind_blob(3, *after_seed);
        query->bind_int64(4, rows);
        return collect_packets(*query);
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<Database::PacketRows> Database::packets_after_row(std::int64_t after_row,
                                                                 std::int64_t since,
                                                                 std::uint32_t limit) {
    auto work = [after_row, since, limit](SqliteConnection& connection) {
        PacketRows rows;
        rows.last_row = after_row;
        std::int64_t start = after_row;
        {
            // A position far behind the window (a new reader starts at 0) would walk every older
            // row of the store: start at the window's first row instead when the next row is
            // outside it. Cost: the window's part of the time index, never the older rows.
            SqliteStatementLease next(connection.cached(kReceivedAfterRow));
            next->bind_int64(1, after_row);
            if (next->step() && next->column_int64(0) <= since) {
                SqliteStatementLease first(connection.cached(kFirstRowSince));
                first->bind_int64(1, since);
                first->bind_int64(2, after_row);
                const bool any = first->step() && first->column_type(0) == SqliteType::Integer;
                // None in the window: the walk has nothing to find.
                start = any ? first->column_int64(0) - 1 : std::numeric_limits<std::int64_t>::max();
            }
        }
        std::uint32_t read = 0;
        {
            SqliteStatementLease query(connection.cached(kPacketsAfterRow));
            query->bind_int64(1, start);
            query->bind_int64(2, since);
            query->bind_int64(3, limit);
            while (query->step()) {
                ++read;
                rows.last_row = query->column_int64(5);
                if (auto packet = packet_from_row(*query)) rows.packets.push_back(*packet);
            }
        }
        if (read < limit) {
            // Everything after after_row was looked at: the next call starts at the end.
            SqliteStatementLease last(connection.cached(kLastRow));
            rows.newest_row = 0;
            if (last->step() && last->column_type(0) == SqliteType::Integer) {
                rows.newest_row = last->column_int64(0);
                rows.last_row = std::max(rows.last_row, *rows.newest_row);
            }
        }
        return rows;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::vector<Bytes32>> Database::all_packet_seeds() {
    auto work = [](SqliteConnection& connection) {
        SqliteStatementLease query(connection.cached(kAllSeeds));
        std::vector<Bytes32> seeds;
        while (query->step()) {
            // A seed of the wrong shape is skipped, as in packet_from_row.
            Bytes32 seed;
            if (copy_blob(*query, 0, seed)) seeds.push_back(seed);
        }
        return seeds;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::vector<ScrambledMessage>> Database::packets_by_seeds(
    std::vector<Bytes32> seeds) {
    if (seeds.empty()) co_return std::vector<ScrambledMessage>{};
    auto work = [seeds = std::move(seeds)](SqliteConnection& connection) {
        std::string sql(kPacketsBySeedsHead);
        sql.reserve(sql.size() + seeds.size() * 2 + 1);
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            if (i > 0) sql += ',';
            sql += '?';
        }
        sql += ')';
        SqliteStatement query(connection, sql);
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            query.bind_blob(static_cast<int>(i + 1), seeds[i]);
        }
        return collect_packets(query);
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<void> Database::store_message(Message message) {
    auto work = [message = std::move(message)](SqliteConnection& connection) {
        insert_message(connection, message);
    };
    co_await run(std::move(work));
}

asio::awaitable<void> Database::store_messages(std::vector<Message> messages,
                                               std::optional<std::int64_t> stored_at) {
    auto work = [messages = std::move(messages), stored_at](SqliteConnection& connection) {
        run_in_transaction(connection, [&] {
            for (const auto& message : messages) insert_message(connection, message, stored_at);
        });
    };
    co_await run(std::move(work));
}

asio::awaitable<std::vector<Message>> Database::messages_since(std::int64_t since,
                                                               std::int64_t limit) {
    auto work = [since, limit](SqliteConnection& connection) {
        SqliteStatementLease query(connection.cached(kMessagesSince));
        query->bind_int64(1, since);
        query->bind_int64(2, limit);
        std::vector<Message> messages;
        while (query->step()) {
            const auto bytes = query->column_blob(0);
            auto message = message_from_json(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            // The system only stores what to_json wrote; a row that does not decode is skipped.
            if (!message) continue;
            messages.push_back(std::move(*message));
        }
        return messages;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::shared_ptr<Database>> open(std::string path) {
    if (g_opened.exchange(true)) die_opened_twice();
    co_return co_await Database::open_instance(std::move(path));
}

void Database::wait_idle() {
    std::promise<void> idle;
    asio::post(context_, [&idle] { idle.set_value(); });
    idle.get_future().wait();
}

}  // namespace quorl::data
