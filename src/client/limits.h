#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorl::client {

// Addresses one Discover pings and asks for peers, at most. Nodes that list each other, or list
// many dead onions, cannot keep a discovery running past this.
inline constexpr std::size_t kMaxDiscoverVisits = 32;
// A Discover (the one at start-up included) asks no more addresses after this long.
inline constexpr std::chrono::seconds kDiscoverBudget{60};
// A rediscovery holds up the task's other requests: it gets less.
inline constexpr std::chrono::seconds kRediscoveryBudget{30};
// Addresses waiting in one Discover's work queue; the oldest are dropped beyond this.
inline constexpr std::size_t kMaxDiscoverQueue = 1024;

// The client shows what it stored in the last two hours, unless set otherwise; a node's sync
// cursor starts this far back.
inline constexpr std::chrono::seconds kDisplayWindow{7200};
// The message window a user may set, at most (the client keeps at least that much).
inline constexpr std::chrono::hours kLongestDisplayWindow{24 * 30};
// What the client's store keeps by default: a day, so a user back after a night finds what was
// said (with a window set that long). Never less than the window.
inline constexpr std::chrono::hours kDefaultClientKeep{24};
// Allowed difference between a node's clock and ours: a cursor starts this much earlier, and a
// received_at more than this ahead of our clock never moves a cursor.
inline constexpr std::chrono::seconds kClockSkewMargin{600};
// Requests one Sync makes to its node while full pages come back.
inline constexpr std::size_t kMaxSyncPagesPerRequest = 16;
// A node answers at most this many packets per /sync, whatever the limit asks.
inline constexpr std::uint32_t kLargestSyncPage = 1000;
// Seeds a sync cursor remembers of its own second (about 1 MB at most), as many as the pages of
// one Sync can read again.
inline constexpr std::size_t kMaxSeedsAtCursor = 16384;
// A node's clock has surely left a second this long after it answered with a packet of it.
inline constexpr std::chrono::seconds kSecondSettles{2};
// How often a client drops the packets it no longer needs and its old messages.
inline constexpr std::chrono::seconds kClientPruneInterval{600};
// Nodes whose sync cursor is remembered; the stalest cursor is forgotten beyond this.
inline constexpr std::size_t kMaxSyncCursors = 256;

}  // namespace quorl::client
