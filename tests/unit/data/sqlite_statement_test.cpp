/*
 * Checks the SQLite wrapper against real databases: error texts, typed binding and reading, reuse
 * of cached statements, and transactions that end in a commit or a rollback. Each test opens its
 * own connections, in memory except where two of them must share one file, so no state passes
 * between tests. Expected Error failures go through one helper that turns the exception into its
 * message, so a case compares plain strings. Parameters are numbered from 1 and columns from 0, as
 * in SQLite itself.
 */
#include "data/sqlite_statement.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/sqlite_transaction.h"
#include "util/error.h"

namespace quorl::data {
namespace {

// Returns the message of the Error that f throws, or "no error" when f returns, so a missing
// failure shows up as a string mismatch. Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::System);
        return error.message();
    }
    return "no error";
}

TEST(SqliteStatement, FailuresCarrySqlitesMessage) {
    SqliteConnection db(":memory:");
    db.execute("CREATE TABLE t (a INTEGER UNIQUE, b BLOB)");
    // The row the last case collides with: its second a = 1 breaks the UNIQUE column.
    db.execute("INSERT INTO t VALUES (1, x'00')");
    const struct {
        const char* sql;
        std::string message;
    } cases[] = {
        {"SELEC 1", "near \"SELEC\": syntax error"},
        {"SELECT * FROM missing", "no such table: missing"},
        {"SELECT 1; SELECT 2", "SQL text holds more than one statement"},
        {"   ", "SQL text holds no statement"},
        {"INSERT INTO t VALUES (1, NULL)", "UNIQUE constraint failed: t.a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of([&] { db.execute(c.sql); }), c.message);
    }
    // A trailing semicolon and whitespace are one statement.
    db.execute("INSERT INTO t VALUES (2, NULL);  \n");
}

TEST(SqliteStatement, BindsAndReadsTypedValues) {
    SqliteConnection db(":memory:");
    db.execute("CREATE TABLE t (n INTEGER, b BLOB)");
    SqliteStatement insert(db, "INSERT INTO t VALUES (?, ?)");
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
    const std::vector<std::uint8_t> none;
    insert.bind_int64(1, INT64_MIN);
    insert.bind_blob(2, bytes);
    // False means the statement ran to its end without giving a row, which is success for an
    // INSERT.
    EXPECT_FALSE(insert.step());
    // SQLite refuses new bindings on a statement stepped since its last reset, so the order is
    // reset, bind, step.
    insert.reset();
    insert.bind_int64(1, 7);
    insert.bind_blob(2, none);  // an empty blob, not NULL
    EXPECT_FALSE(insert.step());
    insert.reset();
    insert.bind_null(1);
    insert.bind_null(2);
    EXPECT_FALSE(insert.step());

    SqliteStatement query(db, "SELECT n, b FROM t ORDER BY rowid");
    ASSERT_TRUE(query.step());
    EXPECT_EQ(query.column_type(0), SqliteType::Integer);
    EXPECT_EQ(query.column_int64(0), INT64_MIN);
    auto read = query.column_blob(1);
    EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.end()), bytes);
    ASSERT_TRUE(query.step());
    // SQLite returns a null pointer for an empty blob as well as for NULL, so only the type tells
    // the two apart.
    EXPECT_EQ(query.column_type(1), SqliteType::Blob);
    EXPECT_TRUE(query.column_blob(1).empty());
    ASSERT_TRUE(query.step());
    EXPECT_EQ(query.column_type(0), SqliteType::Null);
    EXPECT_EQ(query.column_type(1), SqliteType::Null);
    EXPECT_FALSE(query.step());
}

TEST(SqliteStatement, CachedStatementsComeBackClearedAndReleaseTheirReadLock) {
    std::string dir = (std::filesystem::temp_directory_path() / "quorl-sqlite-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the string must be writable and the path can be
    // built only afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/db";
    {
        SqliteConnection db(path);  // SQLite's default journal: an unfinished read blocks writers
        SqliteConnection other(path);
        db.execute("CREATE TABLE t (a INTEGER)");
        db.execute("INSERT INTO t VALUES (1)");
        db.execute("INSERT INTO t VALUES (2)");
        const char* sql = "SELECT a, ? FROM t ORDER BY a";
        {
            SqliteStatementLease query(db.cached(sql));
            query->bind_int64(1, 9);
            ASSERT_TRUE(query->step());  // stops before the last row
            EXPECT_EQ(query->column_int64(1), 9);
        }
        // The lease reset the statement, so the other connection can write.
        other.execute("INSERT INTO t VALUES (3)");
        SqliteStatementLease again(db.cached(sql));
        // The same SQL text gives the same statement object, so the checks below are about a
        // reused statement and not a newly prepared one.
        EXPECT_EQ(&*again, &db.cached(sql));
        ASSERT_TRUE(again->step());
        EXPECT_EQ(again->column_int64(0), 1);  // from the first row again
        EXPECT_EQ(again->column_type(1), SqliteType::Null);  // bindings cleared
    }
    std::filesystem::remove_all(dir);
}

TEST(SqliteTransaction, CommitsOrRollsBack) {
    SqliteConnection db(":memory:");
    db.execute("CREATE TABLE t (a INTEGER UNIQUE)");
    auto count = [&] {
        SqliteStatement q(db, "SELECT COUNT(*) FROM t");
        q.step();
        return q.column_int64(0);
    };
    EXPECT_EQ(run_in_transaction(db, [&] {
                  db.execute("INSERT INTO t VALUES (1)");
                  return 5;
              }),
              5);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(error_of([&] {
                  run_in_transaction(db, [&] {
                      // This insert succeeds by itself; the duplicate after it must undo it too,
                      // so the count stays 1 and not 2.
                      db.execute("INSERT INTO t VALUES (2)");
                      db.execute("INSERT INTO t VALUES (1)");
                  });
              }),
              "UNIQUE constraint failed: t.a");
    // A transaction left open here would make the next one fail, since SQLite does not nest BEGIN.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count(), 1);
    // Not only SQLite's own errors end the transaction.
    EXPECT_THROW(run_in_transaction(db,
                                    [&] {
                                        db.execute("INSERT INTO t VALUES (3)");
                                        throw std::runtime_error("elsewhere");
                                    }),
                 std::runtime_error);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace quorl::data
