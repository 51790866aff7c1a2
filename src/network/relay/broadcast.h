#pragma once

#include <cstdint>
#include <span>

#include "data/bytes.h"
#include "network/links/outgoing_queue.h"
#include "network/links/peer_table.h"

namespace quorl::network {

// No link: a relay that skips nobody.
inline constexpr std::uint64_t kNoLink = 0;

// One encoded frame to relay, the link it came over (never sent back there) and its seed.
struct Relay {
    OutgoingFrame frame;
    std::uint64_t origin_link = kNoLink;
    data::Bytes32 seed{};
    // The same packet as a compact Packets frame, for links that agreed on it (null: JSON).
    OutgoingFrame compact_frame;
};

// Queues the relays, in order, on every persistent link in the table but each one's origin,
// reading the table once. A link whose ends agreed on announce-then-fetch gets the seed queued
// for its next announcement instead, one that agreed on compact frames the compact frame. Never waits. A failed push is logged and that link gets nothing
// more of this call (its queue is closed or overflowed). Returns the frames queued in total.
std::size_t broadcast(std::span<const Relay> relays, const PeerTable& peers);

}  // namespace quorl::network
