#include "data/store_pruning.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "data/sqlite_statement.h"

namespace quorl::data {

namespace {

// Subqueries with a LIMIT keep each transaction short whatever the backlog. Expiry walks the
// age index (first_seen.h) from its oldest end: a packet's age is the earliest time any node
// reported it, so one that reached this store late goes when it goes everywhere. The cap walks the keep-order index:
// received_at plus the credit for work, then ids, which only grow, so within one second of
// received_at (thousands of packets at times) those stored first go first.
constexpr std::string_view kDeleteReceivedBefore =
    "DELETE FROM scrambled_messages WHERE id IN (SELECT id FROM scrambled_messages "
    "WHERE COALESCE(first_seen, received_at) < ? ORDER BY COALESCE(first_seen, received_at) ASC LIMIT ?) "
    "RETURNING packet_seed";
constexpr std::string_view kDeleteLeastKept =
    "DELETE FROM scrambled_messages WHERE id IN (SELECT id FROM scrambled_messages "
    "ORDER BY COALESCE(first_seen, received_at) + 86400 * work_bits ASC, id ASC LIMIT ?) "
    "RETURNING packet_seed, COALESCE(first_seen, received_at) + 86400 * work_bits";

std::int64_t pragma_value(SqliteConnection& connection, std::string_view pragma) {
    SqliteStatementLease query(connection.cached(pragma));
    if (!query->step()) return 0;
    return query->column_int64(0);
}

// Steps the deletion to its end, then takes the deleted seeds out of the index. When the
// statement returns a keep order as its second column, the greatest one and the seeds go to
// `frontier`.
std::size_t run_delete(SqliteStatement& statement, SeedIndex* index, CapFrontier* frontier = nullptr) {
    std::vector<Bytes32> deleted;
    std::optional<std::int64_t> highest;
    std::size_t rows = 0;
    while (statement.step()) {
        ++rows;
        if (frontier != nullptr && statement.column_type(1) == SqliteType::Integer) {
            highest = std::max(highest.value_or(statement.column_int64(1)), statement.column_int64(1));
        }
        const auto blob = statement.column_blob(0);
        if (blob.size() != 32) continue;
        Bytes32 seed;
        std::copy(blob.begin(), blob.end(), seed.begin());
        deleted.push_back(seed);
    }
    if (index != nullptr) index->erase(deleted);
    if (frontier != nullptr && highest) frontier->deleted(deleted, *highest);
    return rows;
}

}  // namespace

StoreSize measure_store(SqliteConnection& connection) {
    const auto page_size = static_cast<std::uint64_t>(pragma_value(connection, "PRAGMA page_size"));
    const auto pages = static_cast<std::uint64_t>(pragma_value(connection, "PRAGMA page_count"));
    const auto free_pages = static_cast<std::uint64_t>(pragma_value(connection, "PRAGMA freelist_count"));
    StoreSize size;
    size.file_bytes = pages * page_size;
    size.used_bytes = (pages - std::min(pages, free_pages)) * page_size;
    const char* main_file = sqlite3_db_filename(connection.handle(), "main");
    if (main_file != nullptr && *main_file != '\0') {
        std::error_code ec;
        const auto wal = std::filesystem::file_size(sqlite3_filename_wal(main_file), ec);
        if (!ec) size.wal_bytes = wal;  // no log file yet: nothing to count
    }
    return size;
}

std::size_t delete_packets_received_before(SqliteConnection& connection, std::int64_t cutoff, std::size_t rows,
                                           SeedIndex* index) {
    SqliteStatementLease statement(connection.cached(kDeleteReceivedBefore));
    statement->bind_int64(1, cutoff);
    statement->bind_int64(2, static_cast<std::int64_t>(rows));
    return run_delete(*statement, index);
}

std::size_t delete_least_kept_packets(SqliteConnection& connection, std::size_t rows, SeedIndex* index,
                                      CapFrontier* frontier) {
    SqliteStatementLease statement(connection.cached(kDeleteLeastKept));
    statement->bind_int64(1, static_cast<std::int64_t>(rows));
    return run_delete(*statement, index, frontier);
}

void checkpoint_log(SqliteConnection& connection) { connection.execute("PRAGMA wal_checkpoint(TRUNCATE)"); }

bool is_disk_full(std::string_view error) { return error.find(sqlite3_errstr(SQLITE_FULL)) != std::string_view::npos; }

}  // namespace quorl::data
