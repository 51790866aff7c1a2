#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "data/bytes.h"
#include "data/database.h"
#include "data/scrambled_message.h"
#include "data/sqlite_connection.h"

namespace quorl::data {

// A packet's age across nodes. received_at is when this store took a packet in (clients page by
// it); first_seen is the earliest time any node reported having it, which decides when it is
// deleted for age. A row without first_seen (stored before it was kept, or from a peer that
// reports none) is as old as its received_at: the age of a row is
// COALESCE(first_seen, received_at), the kAgeExpression below.
inline constexpr const char* kAgeExpression = "COALESCE(first_seen, received_at)";

// Adds the first_seen column to a store made without it, and the index the deletion by age
// walks. Runs at every open; idempotent.
void migrate_first_seen(SqliteConnection& connection);

struct AgedPacket {
    ScrambledMessage packet;  // received_at empty
    std::int64_t first_seen = 0;
};

// The stored packets whose seed is in the list, each with its age (first_seen, else
// received_at, else `now`). Callers bound the list (SQLite allows 32766 parameters).
boost::asio::awaitable<std::vector<AgedPacket>> aged_packets_by_seeds(Database& db, std::vector<Bytes32> seeds,
                                                                      std::int64_t now);

}  // namespace quorl::data
