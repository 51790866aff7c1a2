#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "data/bytes.h"
#include "network/link_context.h"
#include "network/wire_message.h"

namespace quorl::network {

// On a new link each side offers the seeds of what it stored recently, so that a node that was
// away catches up with its peers.
inline constexpr std::chrono::hours kCatchUpWindow{24};
// Seeds per SyncInventory frame: 64 seeds of at most 129 JSON bytes each keep a frame well
// under the 10000-byte limit.
inline constexpr std::size_t kSeedsPerInventoryFrame = 64;
// Most seeds offered on one link (the newest), bounding what a link queues at its start.
inline constexpr std::size_t kMaxCatchUpSeeds = 20000;
// Batch size asked of the peer: one answer frame holds at most four packets.
inline constexpr std::uint32_t kCatchUpBatchSize = 4;

// SyncInventory messages holding the given seeds, kSeedsPerInventoryFrame per message.
std::vector<wire::NetworkMessage> inventory_messages(const std::vector<data::Bytes32>& seeds);

// The inventory messages of the packets stored in the last 24 hours; none when the database
// is missing or fails (logged).
boost::asio::awaitable<std::vector<wire::NetworkMessage>> recent_inventory(DatabaseHandle database);

}  // namespace quorl::network
