/*
 * Wraps one SQLite prepared statement and turns failing result codes into Error::system. A caller
 * binds parameters, steps while rows come, and reads columns only while the latest step returned
 * true; reset allows another run. Blob and text columns come back as views into memory SQLite
 * owns, so callers copy what they keep.
 */
#include "data/sqlite_statement.h"

#include <climits>

#include "util/error.h"

namespace quorl::data {

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql)
    : db_(connection.handle()) {
    // SQLite takes the length as an int, so a longer text would be cut or turn negative in the
    // cast below.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw Error::system("SQL text too long");
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_,
                                      &tail);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the failing paths that may
        // hold a statement finalise it themselves.
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        throw Error::system(sqlite3_errmsg(db_));
    }
    // Empty or comment-only text prepares without an error but yields a null statement.
    if (statement_ == nullptr) throw Error::system("SQL text holds no statement");
    // Only whitespace may follow: a second statement would be silently ignored otherwise.
    for (const char* p = tail; p != sql.data() + sql.size(); ++p) {
        // The tail starts after the first statement's semicolon: "SELECT 1; " passes, while
        // "SELECT 1; SELECT 2" throws, and so does a comment after the semicolon.
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
            throw Error::system("SQL text holds more than one statement");
        }
    }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

// Serves the bind calls only; step() succeeds with SQLITE_ROW or SQLITE_DONE, which this would
// treat as failures.
void SqliteStatement::check(int rc) const {
    if (rc != SQLITE_OK) throw Error::system(sqlite3_errmsg(db_));
}

void SqliteStatement::bind_int64(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
}

void SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw Error::system("string or blob too big");
    // An empty span may carry a null pointer, which SQLite would store as NULL.
    static const std::uint8_t kEmpty = 0;
    const void* data = bytes.empty() ? &kEmpty : bytes.data();
    check(sqlite3_bind_blob(statement_, index, data, static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
}

void SqliteStatement::bind_null(int index) { check(sqlite3_bind_null(statement_, index)); }

bool SqliteStatement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Read the message before the reset below could replace it.
    Error error = Error::system(sqlite3_errmsg(db_));
    // Ends the failed run so that the statement can be stepped afresh; its bindings stay.
    sqlite3_reset(statement_);
    throw error;
}

void SqliteStatement::reset() {
    // The error of a failed step was already reported by step(); reset repeats it.
    sqlite3_reset(statement_);
}

// A reset keeps bindings, so SqliteConnection::cached calls both, or a value from an earlier use
// could reach the next one.
void SqliteStatement::clear_bindings() { sqlite3_clear_bindings(statement_); }

// Ask before reading the column by another type: SQLite leaves the reported type undefined after a
// conversion.
SqliteType SqliteStatement::column_type(int column) const {
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER: return SqliteType::Integer;
        case SQLITE_FLOAT: return SqliteType::Float;
        case SQLITE_TEXT: return SqliteType::Text;
        case SQLITE_BLOB: return SqliteType::Blob;
        default: return SqliteType::Null;
    }
}

// SQLite converts other types, and NULL reads as 0; column_type tells the two apart.
std::int64_t SqliteStatement::column_int64(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::span<const std::uint8_t> SqliteStatement::column_blob(int column) const {
    // Fetch the pointer before the size, as SQLite documents.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    // NULL and a zero-length blob both end up here as an empty span.
    if (data == nullptr || size <= 0) return {};
    return {data, static_cast<std::size_t>(size)};
}

std::string_view SqliteStatement::column_text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // Asked after the text call, so the size counts the bytes of the UTF-8 form, without the
    // terminating zero.
    const int size = sqlite3_column_bytes(statement_, column);
    if (data == nullptr || size <= 0) return {};
    return {data, static_cast<std::size_t>(size)};
}

// The view points into the statement's own copy of the text and ends with the statement.
std::string_view SqliteStatement::sql() const { return sqlite3_sql(statement_); }

}  // namespace quorl::data
