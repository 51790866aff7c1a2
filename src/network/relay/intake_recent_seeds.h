#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "data/bytes.h"

namespace quorl::network {

// Seeds relayed while the store was failing, at most this many (about 2 MB with the set).
// Without a working store this is what keeps a packet from circling between nodes whose stores
// fail: each relays it once, as long as it is remembered.
inline constexpr std::size_t kMaxUnstoredRelays = 32768;

// A bounded set of seeds that forgets the oldest first.
class RecentSeeds {
public:
    explicit RecentSeeds(std::size_t capacity = kMaxUnstoredRelays) : capacity_(capacity) {}

    // True when `seed` was not remembered (it is now); false when it was.
    bool insert(const data::Bytes32& seed) {
        if (capacity_ == 0 || !seen_.insert(seed).second) return false;
        order_.push_back(seed);
        if (order_.size() > capacity_) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }

    bool contains(const data::Bytes32& seed) const { return seen_.contains(seed); }
    std::size_t size() const { return order_.size(); }

    struct SeedHash {
        std::size_t operator()(const data::Bytes32& seed) const noexcept {
            // Seeds are hash outputs: their first bytes are already well mixed.
            std::size_t value = 0;
            std::memcpy(&value, seed.data(), sizeof(value));
            return value;
        }
    };

private:
    std::size_t capacity_;
    std::unordered_set<data::Bytes32, SeedHash> seen_;
    std::deque<data::Bytes32> order_;
};

}  // namespace quorl::network
