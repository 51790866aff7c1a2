#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/cap_frontier.h"
#include "data/seed_index.h"
#include "data/sqlite_connection.h"

namespace quorl::data {

// A store's size as its cap counts it: the pages in use (the file less its free pages, which
// SQLite reuses before it grows the file) plus the write-ahead log.
struct StoreSize {
    std::uint64_t used_bytes = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t wal_bytes = 0;

    std::uint64_t counted_bytes() const { return used_bytes + wal_bytes; }
};

// Reads the page counts and the log's file size. Cheap enough to run after every commit.
StoreSize measure_store(SqliteConnection& connection);

// Deletes at most `rows` packets received before `cutoff` (Unix seconds), in one transaction;
// returns how many. Packets without a received_at are left alone. The deleted seeds leave
// `index` when one is given.
std::size_t delete_packets_received_before(SqliteConnection& connection, std::int64_t cutoff, std::size_t rows,
                                           SeedIndex* index = nullptr);

// Deletes the `rows` packets with the least work for their age, in one transaction; returns how
// many. The order is the age (first_seen, else received_at) plus kKeepCreditPerWorkBit for each
// bit of work (packet_work.h), then storing order; rows whose work or age is unknown go first.
// What was deleted is recorded in `frontier` when one is given.
std::size_t delete_least_kept_packets(SqliteConnection& connection, std::size_t rows, SeedIndex* index = nullptr,
                                      CapFrontier* frontier = nullptr);

// Copies the write-ahead log into the file and cuts the log to zero bytes.
void checkpoint_log(SqliteConnection& connection);

// True when `error` is SQLite's text for a full disk (or a database at its page limit).
bool is_disk_full(std::string_view error);

}  // namespace quorl::data
