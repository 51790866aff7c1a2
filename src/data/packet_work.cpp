#include "data/packet_work.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "data/proof_of_work.h"
#include "data/sqlite_statement.h"
#include "data/sqlite_transaction.h"

namespace quorl::data {

namespace {

static_assert(kKeepCreditPerWorkBit.count() == 86400, "kKeepOrderKey spells the credit out");

// A store made before work counted has no work_bits column; rows without a value are found
// through a partial index that stays empty once they are filled in.
constexpr std::string_view kWorkUnknownIndex =
    "CREATE INDEX IF NOT EXISTS idx_scrambled_work_unknown ON scrambled_messages(id) WHERE work_bits IS NULL";
// The keep order once went by received_at alone; that index is replaced.
constexpr std::array<std::string_view, 2> kKeepOrderIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_scrambled_keep_age_order ON "
    "scrambled_messages(COALESCE(first_seen, received_at) + 86400 * work_bits)",
    "DROP INDEX IF EXISTS idx_scrambled_keep_order",
};
constexpr std::string_view kAddColumn = "ALTER TABLE scrambled_messages ADD COLUMN work_bits INTEGER";
constexpr std::string_view kHasColumn =
    "SELECT COUNT(*) FROM pragma_table_info('scrambled_messages') WHERE name = 'work_bits'";
constexpr std::string_view kUnknown =
    "SELECT id, chain_link FROM scrambled_messages WHERE work_bits IS NULL LIMIT ?";
constexpr std::string_view kSetWork = "UPDATE scrambled_messages SET work_bits = ? WHERE id = ?";

bool has_column(SqliteConnection& connection) {
    SqliteStatement query(connection, kHasColumn);
    return query.step() && query.column_int64(0) > 0;
}

// Fills in one transaction's worth; returns how many rows it looked at.
std::size_t backfill_step(SqliteConnection& connection) {
    return run_in_transaction(connection, [&] {
        std::vector<std::pair<std::int64_t, unsigned>> work;
        {
            SqliteStatement query(connection, kUnknown);
            query.bind_int64(1, static_cast<std::int64_t>(kWorkBitsBackfillRows));
            while (query.step()) {
                Bytes32 link{};
                const auto blob = query.column_blob(1);
                // A chain link of another length is no proof of work: no credit.
                unsigned bits = 0;
                if (blob.size() == link.size()) {
                    std::copy(blob.begin(), blob.end(), link.begin());
                    bits = packet_work_bits(link);
                }
                work.emplace_back(query.column_int64(0), bits);
            }
        }
        SqliteStatement update(connection, kSetWork);
        for (const auto& [id, bits] : work) {
            update.bind_int64(1, bits);
            update.bind_int64(2, id);
            update.step();
            update.reset();
        }
        return work.size();
    });
}

}  // namespace

unsigned packet_work_bits(const Bytes32& chain_link) {
    return std::min(proof_of_work_bits(chain_link), kMaxCountedWorkBits);
}

void migrate_work_bits(SqliteConnection& connection) {
    if (!has_column(connection)) connection.execute(kAddColumn);
    connection.execute(kWorkUnknownIndex);
    while (backfill_step(connection) == kWorkBitsBackfillRows) {
    }
}

void index_keep_order(SqliteConnection& connection) {
    for (std::string_view statement : kKeepOrderIndexes) connection.execute(statement);
}

}  // namespace quorl::data
