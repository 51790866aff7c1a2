/*
 * Gives stored packets an age column and reads packets back by seed together with that age. The
 * migration adds the column before the index, because the index expression names it. The lookup
 * puts the whole seed list into one query and runs it inside the database's callable, so the
 * coroutine resumes with a finished vector.
 */
#include "data/first_seen.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "data/packet_row.h"
#include "data/sqlite_statement.h"

namespace quorl::data {

namespace {

constexpr std::string_view kHasFirstSeenColumn =
    "SELECT COUNT(*) FROM pragma_table_info('scrambled_messages') WHERE name = 'first_seen'";
constexpr std::string_view kAddFirstSeenColumn = "ALTER TABLE scrambled_messages ADD COLUMN first_seen INTEGER";
constexpr std::string_view kFirstSeenAgeIndex =
    "CREATE INDEX IF NOT EXISTS idx_scrambled_age ON scrambled_messages(COALESCE(first_seen, received_at))";
// The packet's columns as packet_from_row reads them, received_at left NULL, then the age.
constexpr std::string_view kAgedPacketsHead =
    "SELECT packet_seed, sequence, chain_link, scrambled_data, NULL, COALESCE(first_seen, received_at) FROM "
    "scrambled_messages WHERE packet_seed IN (";

}  // namespace

void migrate_first_seen(SqliteConnection& connection) {
    bool has = false;
    {
        // The inner scope ends this query's life before the schema is changed below.
        SqliteStatement query(connection, kHasFirstSeenColumn);
        has = query.step() && query.column_int64(0) > 0;
    }
    if (!has) connection.execute(kAddFirstSeenColumn);
    connection.execute(kFirstSeenAgeIndex);
}

boost::asio::awaitable<std::vector<AgedPacket>> aged_packets_by_seeds(Database& db, std::vector<Bytes32> seeds,
                                                                      std::int64_t now) {
    if (seeds.empty()) co_return std::vector<AgedPacket>{};
    auto work = [seeds = std::move(seeds), now](SqliteConnection& connection) {
        std::string sql(kAgedPacketsHead);
        // Three seeds give ?,?,? and the blobs are bound separately, numbered from 1 as SQLite
        // does.
        for (std::size_t i = 0; i < seeds.size(); ++i) sql += i == 0 ? "?" : ",?";
        sql += ')';
        SqliteStatement query(connection, sql);
        for (std::size_t i = 0; i < seeds.size(); ++i) query.bind_blob(static_cast<int>(i + 1), seeds[i]);
        std::vector<AgedPacket> out;
        while (query.step()) {
            auto packet = packet_from_row(query);
            if (!packet) continue;
            // A stored time ahead of now is cut back to it: with now at 1000, 1200 yields 1000 and
            // 900 stays 900. If both columns are NULL, the result is now.
            const std::int64_t first_seen =
                query.column_type(5) == SqliteType::Integer ? std::min(query.column_int64(5), now) : now;
            out.push_back(AgedPacket{std::move(*packet), first_seen});
        }
        return out;
    };
    co_return co_await db.run(std::move(work));
}

}  // namespace quorl::data
