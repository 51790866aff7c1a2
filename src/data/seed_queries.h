#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "data/bytes.h"
#include "data/database.h"

namespace quorl::data {

// Seeds of the packets received strictly after `since` (Unix seconds), newest first, at most
// `limit`: what a returning peer most likely missed. Runs on the received_at index.
boost::asio::awaitable<std::vector<Bytes32>> newest_seeds_since(Database& db, std::int64_t since,
                                                                std::uint32_t limit);

// The seeds of `seeds` that are stored, looked up through the seed index: the cost follows the
// list, not the table. Callers bound the list (a SyncInventory frame holds at most a few hundred).
boost::asio::awaitable<std::vector<Bytes32>> stored_among(Database& db, std::vector<Bytes32> seeds);

}  // namespace quorl::data
