/*
 * Reads packet seeds from scrambled_messages through two coroutines. Each puts its SQL work in a
 * closure that owns its inputs, hands it to db.run and awaits the resulting list. The fixed query
 * borrows a cached statement; the one whose text varies with its list prepares its own.
 */
#include "data/seed_queries.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "data/sqlite_statement.h"

namespace quorl::data {

namespace {

// The id breaks ties within one received_at second, so the LIMIT cuts at a definite row. A NULL
// received_at fails the comparison and is left out.
constexpr std::string_view kNewestSeedsSince =
    "SELECT packet_seed FROM scrambled_messages WHERE received_at > ? "
    "ORDER BY received_at DESC, id DESC LIMIT ?";
constexpr std::string_view kStoredAmongHead =
    "SELECT packet_seed FROM scrambled_messages WHERE packet_seed IN (";

// Seeds of the first column; a blob of the wrong shape is skipped.
std::vector<Bytes32> collect_seeds(SqliteStatement& query) {
    std::vector<Bytes32> seeds;
    while (query.step()) {
        auto blob = query.column_blob(0);
        // Also skips a NULL column, which reads as an empty span; without the check the copy could
        // overrun the seed.
        if (blob.size() != sizeof(Bytes32)) continue;
        Bytes32 seed;
        std::copy(blob.begin(), blob.end(), seed.begin());
        seeds.push_back(seed);
    }
    return seeds;
}

}  // namespace

boost::asio::awaitable<std::vector<Bytes32>> newest_seeds_since(Database& db, std::int64_t since,
                                                                std::uint32_t limit) {
    auto work = [since, limit](SqliteConnection& connection) {
        SqliteStatementLease query(connection.cached(kNewestSeedsSince));
        query->bind_int64(1, since);
        query->bind_int64(2, limit);
        return collect_seeds(*query);
    };
    co_return co_await db.run(std::move(work));
}

boost::asio::awaitable<std::vector<Bytes32>> stored_among(Database& db, std::vector<Bytes32> seeds) {
    if (seeds.empty()) co_return std::vector<Bytes32>{};
    auto work = [seeds = std::move(seeds)](SqliteConnection& connection) {
        std::string sql(kStoredAmongHead);
        for (std::size_t i = 0; i < seeds.size(); ++i) sql += i == 0 ? "?" : ",?";
        sql += ')';
        // Not taken from the connection's cache, which never forgets: three seeds give "IN
        // (?,?,?)", and every list length would add another entry.
        SqliteStatement query(connection, sql);
        for (std::size_t i = 0; i < seeds.size(); ++i) query.bind_blob(static_cast<int>(i + 1), seeds[i]);
        return collect_seeds(query);
    };
    co_return co_await db.run(std::move(work));
}

}  // namespace quorl::data
