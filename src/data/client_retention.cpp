/*
 * Prunes the client's store in three steps: packets whose message is already assembled, then
 * packets past their window, then old messages. The whole round is one callable handed to the
 * database, and each step is bounded both in rows per batch and in batches. The result carries the
 * last message row read, from which a later round can continue, and a flag telling that some step
 * stopped at its bound.
 */
#include "data/client_retention.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/scrambled_message.h"
#include "data/sqlite_statement.h"
#include "data/sqlite_transaction.h"

namespace quorl::data {

namespace {

// Ascending ids make the last row read a resume point for the next batch.
constexpr std::string_view kMessagesAfterRow =
    "SELECT id, message_data FROM messages WHERE id > ? ORDER BY id ASC LIMIT ?";
// The limit sits in a subselect because SQLite takes LIMIT directly on DELETE only when built with
// that option.
constexpr std::string_view kDeleteStalePackets =
    "DELETE FROM scrambled_messages WHERE id IN (SELECT id FROM scrambled_messages "
    "WHERE received_at < ? ORDER BY received_at ASC LIMIT ?)";
// By when they were stored: the sender chooses the stamp.
constexpr std::string_view kDeleteOldMessages =
    "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE created_at < ? LIMIT ?)";
constexpr std::string_view kDeleteSeedsHead = "DELETE FROM scrambled_messages WHERE packet_seed IN (";

// `rows` counts messages read and `deleted` packets removed. A message whose packets are already
// gone adds to the first alone, so `rows` is what tells whether the end of the table was reached.
struct AssembledBatch {
    std::size_t rows = 0;
    std::size_t deleted = 0;
    std::int64_t last_row = 0;
};

// The packets of up to kClientPruneBatch messages stored after `after_row`, in one transaction.
AssembledBatch drop_assembled(SqliteConnection& connection, std::int64_t after_row) {
    AssembledBatch batch;
    // With no message read, the position stays where it was instead of falling back to 0.
    batch.last_row = after_row;
    std::vector<Bytes32> seeds;
    {
        SqliteStatementLease query(connection.cached(kMessagesAfterRow));
        query->bind_int64(1, after_row);
        query->bind_int64(2, static_cast<std::int64_t>(kClientPruneBatch));
        while (query->step()) {
            ++batch.rows;
            // Advanced before parsing, so an unreadable message is passed over and not read again
            // by the next batch.
            batch.last_row = query->column_int64(0);
            const auto bytes = query->column_blob(1);
            auto message =
                message_from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            if (!message) continue;  // never written by this program; its packets age out instead
            for (std::uint8_t sequence = 0; sequence < kPacketsPerMessage; ++sequence) {
                seeds.push_back(derive_packet_seed(message->proof_of_work, sequence));
            }
        }
    }
    if (seeds.empty()) return batch;
    std::string sql(kDeleteSeedsHead);
    // Three seeds give "?,?,?".
    for (std::size_t i = 0; i < seeds.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ')';
    batch.deleted = run_in_transaction(connection, [&] {
        // The text varies with the number of seeds, so this statement is not taken from the cache.
        SqliteStatement statement(connection, sql);
        // SQLite numbers parameters from 1.
        for (std::size_t i = 0; i < seeds.size(); ++i) statement.bind_blob(static_cast<int>(i + 1), seeds[i]);
        statement.step();
        return static_cast<std::size_t>(sqlite3_changes(connection.handle()));
    });
    return batch;
}

// Runs a batch-limited DELETE until it deletes less than a batch or the round's bound is hit;
// returns the rows deleted and whether the bound stopped it.
template <class Bind>
std::size_t delete_in_batches(SqliteConnection& connection, std::string_view sql, Bind bind, bool& more) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kClientPruneBatchesPerRound; ++i) {
        SqliteStatementLease statement(connection.cached(sql));
        // `bind` fills the statement's own parameters and returns the index left for the limit.
        const int limit_index = bind(*statement);
        statement->bind_int64(limit_index, static_cast<std::int64_t>(kClientPruneBatch));
        statement->step();
        const auto deleted = static_cast<std::size_t>(sqlite3_changes(connection.handle()));
        total += deleted;
        // A short batch means no matching row was left.
        if (deleted < kClientPruneBatch) return total;
    }
    // Set but never cleared here, since the steps of a round share the flag. It can be true with
    // nothing left, when the last allowed batch was exactly full.
    more = true;
    return total;
}

}  // namespace

boost::asio::awaitable<ClientPruneRound> prune_client_store(Database& database, std::int64_t now,
                                                             std::int64_t after_message_row,
                                                             ClientRetention retention) {
    auto work = [now, after_message_row, retention](SqliteConnection& connection) {
        ClientPruneRound round;
        round.last_message_row = after_message_row;
        for (std::size_t i = 0;; ++i) {
            if (i == kClientPruneBatchesPerRound) {
                round.more = true;
                break;
            }
            const AssembledBatch batch = drop_assembled(connection, round.last_message_row);
            round.assembled_packets += batch.deleted;
            round.last_message_row = batch.last_row;
            // Compares messages read, not packets deleted: a full batch that deleted nothing must
            // not end the scan.
            if (batch.rows < kClientPruneBatch) break;
        }

        // With now 1000, a window of 300 and a grace of 50 this is 650: a packet received at 649
        // goes, one at 650 stays.
        const std::int64_t stale = now - retention.packet_window.count() - retention.packet_grace.count();
        round.stale_packets = delete_in_batches(
            connection, kDeleteStalePackets,
            [stale](SqliteStatement& statement) {
                statement.bind_int64(1, stale);
                return 2;
            },
            round.more);

        const std::int64_t old = now - retention.message_age.count();
        round.old_messages = delete_in_batches(
            connection, kDeleteOldMessages,
            [old](SqliteStatement& statement) {
                statement.bind_int64(1, old);
                return 2;
            },
            round.more);
        return round;
    };
    co_return co_await database.run(std::move(work));
}

}  // namespace quorl::data
