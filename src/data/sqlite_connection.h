#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace quorl::data {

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

    // True while an explicit transaction (BEGIN ...) is open on this connection.
    bool in_transaction() const;

    // Throws Error::system with the connection's latest error message.
    [[noreturn]] void throw_last_error() const;

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace quorl::data
