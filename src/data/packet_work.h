#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "data/bytes.h"
#include "data/sqlite_connection.h"

namespace quorl::data {

// Under the storage cap a packet is kept as if it had been received this much later for each
// bit of work it carries: a packet with 2 bits more than a flood at the minimum (4 times the
// work) outlives that flood by two days. Retention by age does not look at work.
inline constexpr std::chrono::seconds kKeepCreditPerWorkBit{86400};
// Work bits are counted up to this many: beyond it nobody computes anything, and the keep
// order stays a small integer whatever the hash.
inline constexpr unsigned kMaxCountedWorkBits = 64;
// Rows the migration of an older store fills in per transaction: a short write each time, so
// the log stays small on a store of any size.
inline constexpr std::size_t kWorkBitsBackfillRows = 5000;

// Leading zero bits of the proof-of-work hash of `chain_link`, up to kMaxCountedWorkBits. One
// SHA3-256; the intake gets the same figure from the check it runs anyway.
unsigned packet_work_bits(const Bytes32& chain_link);

// Adds the work_bits column to a store that lacks it, and fills in
// the work of every row that has none (rows of an older store, or stored by a client), in
// transactions of kWorkBitsBackfillRows. Idempotent; a store that is up to date costs one
// lookup in an empty index.
void migrate_work_bits(SqliteConnection& connection);

// Creates the cap's keep-order index (over work_bits and first_seen: both migrations first) and
// drops the one an older store ordered by received_at alone. Idempotent.
void index_keep_order(SqliteConnection& connection);

// The order in which the cap deletes, lowest first: the packet's age across nodes (first_seen.h)
// plus the credit for its work. The same text as the keep-order index, so SQLite walks that
// index. By age rather than by received_at, a packet fetched late from a peer ranks where it
// ranks on every node, not as new.
inline constexpr std::string_view kKeepOrderKey = "COALESCE(first_seen, received_at) + 86400 * work_bits";

}  // namespace quorl::data
