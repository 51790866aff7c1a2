#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "data/sqlite_connection.h"
#include "util/error.h"

namespace quorl::data {

// Runs f() between "BEGIN TRANSACTION" and "COMMIT". When f or the COMMIT fails, the
// transaction is rolled back before the error goes on, so the connection is never left
// inside an open transaction that would swallow later writes.
template <class F>
std::invoke_result_t<F&> run_in_transaction(SqliteConnection& connection, F f) {
    connection.execute("BEGIN TRANSACTION");
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            connection.execute("COMMIT");
        } else {
            auto result = f();
            connection.execute("COMMIT");
            return result;
        }
    } catch (...) {
        const std::exception_ptr original = std::current_exception();
        // Some failures (a full disk, for one) already end the transaction inside SQLite.
        if (connection.in_transaction()) {
            try {
                connection.execute("ROLLBACK");
            } catch (const Error& rollback_error) {
                std::string cause = "unknown error";
                try {
                    std::rethrow_exception(original);
                } catch (const std::exception& failure) {
                    cause = failure.what();
                } catch (...) {
                }
                throw Error::system(cause + " (rollback failed: " + rollback_error.message() +
                                    ")");
            }
        }
        throw;
    }
}

}  // namespace quorl::data
