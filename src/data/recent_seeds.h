#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_set>

#include "data/bytes.h"

namespace quorl::data {

// A bounded set of seeds that forgets the oldest first.
class RecentSeeds {
public:
    explicit RecentSeeds(std::size_t capacity) : capacity_(capacity) {}

    // True when `seed` was not remembered (it is now); false when it was.
    bool insert(const Bytes32& seed) {
        if (capacity_ == 0 || !seen_.insert(seed).second) return false;
        order_.push_back(seed);
        if (order_.size() > capacity_) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }

    bool contains(const Bytes32& seed) const { return seen_.contains(seed); }
    std::size_t size() const { return order_.size(); }

    struct SeedHash {
        std::size_t operator()(const Bytes32& seed) const noexcept {
            // Seeds are hash outputs: their first bytes are already well mixed.
            std::size_t value = 0;
            std::memcpy(&value, seed.data(), sizeof(value));
            return value;
        }
    };

private:
    std::size_t capacity_;
    std::unordered_set<Bytes32, SeedHash> seen_;
    std::deque<Bytes32> order_;
};

}  // namespace quorl::data
