/*
 * Each call opens its own read-only connection to the SQLite file and fetches a single number. An
 * unreadable file or a failed query gives 0, just as an empty table does.
 */
#include "integration/support/stored_packets.h"

#include <sqlite3.h>

namespace quorl::testing {

namespace {

// One number from the node's store, read-only; 0 while the file cannot be read.
std::int64_t read_number(const std::string& database_path, const char* sql) {
    sqlite3* db = nullptr;
    std::int64_t value = 0;
    if (sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Retries for up to a second while another connection holds a lock.
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    // A failed open can still leave a handle to release; closing null does nothing.
    sqlite3_close(db);
    return value;
}

}  // namespace

std::size_t stored_packet_count(const std::string& database_path) {
    return static_cast<std::size_t>(read_number(database_path, "SELECT COUNT(*) FROM scrambled_messages"));
}

std::int64_t last_stored_row(const std::string& database_path) {
    return read_number(database_path, "SELECT COALESCE(MAX(id), 0) FROM scrambled_messages");
}

}  // namespace quorl::testing
