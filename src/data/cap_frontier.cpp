/*
 * Remembers the highest keep order the storage cap has deleted and the seeds it gave up, under one
 * mutex.
 */
#include "data/cap_frontier.h"

#include <algorithm>

#include "data/packet_work.h"

namespace quorl::data {

// Work bits beyond kMaxCountedWorkBits add no credit.
std::int64_t keep_order(std::int64_t age, unsigned work_bits) {
    return age + kKeepCreditPerWorkBit.count() * static_cast<std::int64_t>(std::min(work_bits, kMaxCountedWorkBits));
}

void CapFrontier::deleted(const std::vector<Bytes32>& seeds, std::int64_t highest_keep_order) {
    std::lock_guard lock(mutex_);
    // The frontier only rises here: at 500, a batch of 300 leaves it at 500.
    frontier_ = std::max(frontier_.value_or(highest_keep_order), highest_keep_order);
    for (const auto& seed : seeds) declined_.insert(seed);
}

bool CapFrontier::ranks_below(std::int64_t first_seen, unsigned work_bits) const {
    std::lock_guard lock(mutex_);
    // Nothing ranks below until a first deletion sets the frontier; a tie counts as below.
    return frontier_ && keep_order(first_seen, work_bits) <= *frontier_;
}

void CapFrontier::decline(const Bytes32& seed) {
    std::lock_guard lock(mutex_);
    declined_.insert(seed);
}

bool CapFrontier::declined(const Bytes32& seed) const {
    std::lock_guard lock(mutex_);
    return declined_.contains(seed);
}

void CapFrontier::clear() {
    std::lock_guard lock(mutex_);
    frontier_.reset();
    declined_ = RecentSeeds(kMaxCapDeclinedSeeds);
}

std::optional<std::int64_t> CapFrontier::frontier() const {
    std::lock_guard lock(mutex_);
    return frontier_;
}

}  // namespace quorl::data
