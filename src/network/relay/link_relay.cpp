/*
 * Tracks, for one link, which seeds wait to be announced and which its peer already holds. Seeds
 * enter through queue and leave through take, which checks them against known_ once more, because
 * known or send_in_full may have marked them while they waited. One mutex guards the queue, both
 * seed sets and the generator state.
 */
#include "network/relay/link_relay.h"

#include <algorithm>
#include <cmath>

#include "util/random_bytes.h"

namespace quorl::network {

LinkRelay::LinkRelay() {
    // Not a secret, but each link draws its own pauses, unrelated to the other links'.
    random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&random_state_), sizeof random_state_));
    // An all-zero xorshift state would stay zero forever; setting the lowest bit rules it out.
    random_state_ |= 1;
}

bool LinkRelay::queue(const data::Bytes32& seed) {
    std::lock_guard lock(mutex_);
    if (known_.contains(seed)) return true;
    if (queue_.size() >= kMaxAnnounceQueueSeeds) return false;
    queue_.push_back(seed);
    return true;
}

std::vector<data::Bytes32> LinkRelay::take(std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<data::Bytes32> out;
    while (!queue_.empty() && out.size() < limit) {
        const data::Bytes32 seed = queue_.front();
        queue_.pop_front();
        // The insert both tests and marks: a seed queued twice or learned meanwhile is dropped
        // without using up the limit.
        if (known_.insert(seed)) out.push_back(seed);
    }
    return out;
}

std::size_t LinkRelay::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void LinkRelay::known(const data::Bytes32& seed) {
    std::lock_guard lock(mutex_);
    known_.insert(seed);
}

bool LinkRelay::is_known(const data::Bytes32& seed) const {
    std::lock_guard lock(mutex_);
    return known_.contains(seed);
}

bool LinkRelay::send_in_full(const data::Bytes32& seed) {
    std::lock_guard lock(mutex_);
    known_.insert(seed);
    return sent_.insert(seed);
}

std::chrono::milliseconds LinkRelay::next_delay() {
    std::lock_guard lock(mutex_);
    // xorshift64*: plenty for spreading pauses.
    random_state_ ^= random_state_ >> 12;
    random_state_ ^= random_state_ << 25;
    random_state_ ^= random_state_ >> 27;
    const std::uint64_t r = random_state_ * 2685821657736338717ULL;
    const double uniform = (static_cast<double>(r >> 11) + 0.5) / 9007199254740992.0;  // (0, 1)
    // Inverse transform of the exponential distribution: uniform 0.5 gives about 69 ms, while
    // 0.001 gives about 691 ms and is cut to 500.
    const double ms = -std::log(uniform) * static_cast<double>(kAnnounceDelayMean.count());
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(ms, static_cast<double>(kAnnounceDelayMax.count()))));
}

}  // namespace quorl::network
