#pragma once

#include <cstdint>

#include "data/scrambled_message.h"
#include "network/peer_table.h"

namespace quorl::network {

// No link: a broadcast that skips nobody.
inline constexpr std::uint64_t kNoLink = 0;

// Queues a Scrambled envelope holding `packet` on every link in the table except `except_link`,
// encoding it once. Never waits; a failed push is logged and the loop goes on. Returns the
// number of links it was queued on.
std::size_t broadcast(const data::ScrambledMessage& packet, const PeerTable& peers,
                      std::uint64_t except_link = kNoLink);

}  // namespace quorl::network
