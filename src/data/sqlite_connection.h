#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorl::data {

class SqliteStatement;

// One SQLite connection, closed on destruction. Not thread-safe: the owner serialises use.
// Every failure throws Error::system with SQLite's own message.
class SqliteConnection {
public:
    // Opens or creates the database file at `path` (":memory:" is a private in-memory one).
    // The parent directory must exist.
    explicit SqliteConnection(const std::string& path);
    ~SqliteConnection();

    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs one statement, discarding any rows it yields.
    void execute(std::string_view sql);

    // The connection's prepared statement for `sql`, prepared on first use and kept until the
    // connection closes; reset, with its bindings cleared. Hold it through SqliteStatementLease
    // so that it is reset again after use. Only for a fixed set of texts: the cache never
    // forgets.
    SqliteStatement& cached(std::string_view sql);

    // True while an explicit transaction (BEGIN ...) is open on this connection.
    bool in_transaction() const;

    // Throws Error::system with the connection's latest error message.
    [[noreturn]] void throw_last_error() const;

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

}  // namespace quorl::data
