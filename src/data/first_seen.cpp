#include "data/first_seen.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "data/sqlite_statement.h"

namespace quorl::data {

namespace {

constexpr std::string_view kHasFirstSeenColumn =
    "SELECT COUNT(*) FROM pragma_table_info('scrambled_messages') WHERE name = 'first_seen'";
constexpr std::string_view kAddFirstSeenColumn = "ALTER TABLE scrambled_messages ADD COLUMN first_seen INTEGER";
constexpr std::string_view kFirstSeenAgeIndex =
    "CREATE INDEX IF NOT EXISTS idx_scrambled_age ON scrambled_messages(COALESCE(first_seen, received_at))";
constexpr std::string_view kAgedPacketsHead =
    "SELECT packet_seed, sequence, chain_link, scrambled_data, COALESCE(first_seen, received_at) FROM "
    "scrambled_messages WHERE packet_seed IN (";

template <std::size_t N>
bool copy_aged_blob(const SqliteStatement& row, int column, std::array<std::uint8_t, N>& out) {
    if (row.column_type(column) != SqliteType::Blob) return false;
    const auto bytes = row.column_blob(column);
    if (bytes.size() != N) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

}  // namespace

void migrate_first_seen(SqliteConnection& connection) {
    bool has = false;
    {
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
        for (std::size_t i = 0; i < seeds.size(); ++i) sql += i == 0 ? "?" : ",?";
        sql += ')';
        SqliteStatement query(connection, sql);
        for (std::size_t i = 0; i < seeds.size(); ++i) query.bind_blob(static_cast<int>(i + 1), seeds[i]);
        std::vector<AgedPacket> out;
        while (query.step()) {
            AgedPacket aged;
            // Rows of other shapes are never written; one found anyway is skipped.
            if (!copy_aged_blob(query, 0, aged.packet.packet_seed) || query.column_type(1) != SqliteType::Integer ||
                !copy_aged_blob(query, 2, aged.packet.chain_link) || !copy_aged_blob(query, 3, aged.packet.data)) {
                continue;
            }
            aged.packet.sequence = static_cast<std::uint8_t>(query.column_int64(1) & 0xff);
            aged.first_seen = query.column_type(4) == SqliteType::Integer ? std::min(query.column_int64(4), now) : now;
            out.push_back(std::move(aged));
        }
        return out;
    };
    co_return co_await db.run(std::move(work));
}

}  // namespace quorl::data
