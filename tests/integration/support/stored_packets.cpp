#include "integration/support/stored_packets.h"

#include <sqlite3.h>

namespace quorl::testing {

std::size_t stored_packet_count(const std::string& database_path) {
    sqlite3* db = nullptr;
    std::size_t count = 0;
    if (sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM scrambled_messages", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

}  // namespace quorl::testing
