#pragma once

#include <cstddef>
#include <mutex>

#include "data/bytes.h"
#include "data/recent_seeds.h"

namespace quorl::network {

// Seeds of packets the node stored recently, at most this many (about 3 MB): at 40 packets a
// second, the last quarter of an hour. A duplicate of one of them costs neither a hash nor a
// database lookup.
inline constexpr std::size_t kMaxSeenSeeds = 32768;

// The node's filter of seeds it certainly holds: only seeds whose packet a commit stored or
// found stored go in, so a seed found here is a packet held (no false positive can drop a new
// packet), and a seed not found here is simply looked up as before. Exact and bounded: the
// oldest are forgotten first. Shared by the intake (which fills it) and the links (which ask
// before fetching); every call takes one short lock.
class SeenSeeds {
public:
    explicit SeenSeeds(std::size_t capacity = kMaxSeenSeeds) : seeds_(capacity) {}

    void insert(const data::Bytes32& seed) {
        std::lock_guard lock(mutex_);
        seeds_.insert(seed);
    }
    bool contains(const data::Bytes32& seed) const {
        std::lock_guard lock(mutex_);
        return seeds_.contains(seed);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return seeds_.size();
    }

private:
    mutable std::mutex mutex_;
    data::RecentSeeds seeds_;
};

}  // namespace quorl::network
