#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "data/sqlite_connection.h"

namespace quorl::data {

enum class SqliteType { Integer, Float, Text, Blob, Null };

// One prepared statement of a connection, finalised on destruction. Parameters are numbered
// from 1 and columns from 0, as in SQLite. Failures throw Error::system with SQLite's message.
class SqliteStatement {
public:
    // Prepares exactly one statement; text after it is an error.
    SqliteStatement(SqliteConnection& connection, std::string_view sql);
    ~SqliteStatement();

    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void bind_int64(int index, std::int64_t value);
    // SQLite copies the bytes, so the span need not outlive the call.
    void bind_blob(int index, std::span<const std::uint8_t> bytes);
    void bind_null(int index);

    // Advances to the next row: true when a row is available, false when the statement is done.
    bool step();

    // Makes the statement ready to run again; bindings are kept.
    void reset();
    // Sets every parameter back to NULL.
    void clear_bindings();

    SqliteType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    // Valid until the next step, reset or column conversion of this column.
    std::span<const std::uint8_t> column_blob(int column) const;
    std::string_view column_text(int column) const;

    // The SQL text as prepared.
    std::string_view sql() const;

private:
    void check(int rc) const;

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Borrows a cached statement of a connection and resets it when the borrower is done, so that
// a statement stopped before its last row holds no read transaction open.
class SqliteStatementLease {
public:
    explicit SqliteStatementLease(SqliteStatement& statement) : statement_(statement) {}
    ~SqliteStatementLease() { statement_.reset(); }
    SqliteStatementLease(const SqliteStatementLease&) = delete;
    SqliteStatementLease& operator=(const SqliteStatementLease&) = delete;

    SqliteStatement* operator->() const { return &statement_; }
    SqliteStatement& operator*() const { return statement_; }

private:
    SqliteStatement& statement_;
};

}  // namespace quorl::data
