#include "data/sqlite_connection.h"

#include <utility>

#include "data/sqlite_statement.h"
#include "util/error.h"

namespace quorl::data {

SqliteConnection::SqliteConnection(const std::string& path) {
    // One thread uses a connection at a time, so SQLite's own per-connection mutex is not needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle comes back on most failures and carries the message; only out-of-memory
        // leaves none.
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error::system(std::move(message));
    }
    sqlite3_extended_result_codes(db_, 1);
}

SqliteConnection::~SqliteConnection() {
    cache_.clear();  // statements are finalised before their connection closes
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        cache_.clear();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

SqliteStatement& SqliteConnection::cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
        auto statement = std::make_unique<SqliteStatement>(*this, sql);
        it = cache_.emplace(std::string(sql), std::move(statement)).first;
    }
    it->second->reset();
    it->second->clear_bindings();
    return *it->second;
}

void SqliteConnection::execute(std::string_view sql) {
    SqliteStatement statement(*this, sql);
    while (statement.step()) {
    }
}

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqliteConnection::throw_last_error() const { throw Error::system(sqlite3_errmsg(db_)); }

}  // namespace quorl::data
