#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "data/bytes.h"
#include "data/recent_seeds.h"

namespace quorl::data {

// Seeds the cap gave up or refused lately, at most this many (about 3 MB with the set): what
// reconciliation would otherwise fetch back, every round, from a peer with more room.
inline constexpr std::size_t kMaxCapDeclinedSeeds = 32768;

// What the storage cap has given up. A peer with a larger store keeps what this one deleted
// for room, and reconciliation finds it missing again at every round: storing it would only
// push out another packet. The frontier is the highest keep order (packet_work.h) among the
// packets the cap deleted: a packet reported from elsewhere that ranks at or below it would be
// among the next deleted, so it is refused, and its seed is not asked for again while it is
// remembered. Shared by the store's upkeep (which deletes) and the links (which fetch); every
// call takes one short lock.
class CapFrontier {
public:
    // The cap deleted these packets; `highest_keep_order` is the greatest keep order among them.
    void deleted(const std::vector<Bytes32>& seeds, std::int64_t highest_keep_order);
    // True when a packet first seen at `first_seen` with `work_bits` ranks at or below what the
    // cap deleted.
    bool ranks_below(std::int64_t first_seen, unsigned work_bits) const;
    // A packet refused by ranks_below: its seed is not fetched again while remembered.
    void decline(const Bytes32& seed);
    bool declined(const Bytes32& seed) const;
    // The store has room again: whatever was given up may come back.
    void clear();
    std::optional<std::int64_t> frontier() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::int64_t> frontier_;
    RecentSeeds declined_{kMaxCapDeclinedSeeds};
};

// A packet's keep order: its age plus the credit for its work. The cap deletes the lowest first.
std::int64_t keep_order(std::int64_t age, unsigned work_bits);

}  // namespace quorl::data
