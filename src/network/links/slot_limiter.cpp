/*
 * Keeps each slot's holder by id in holders_ and the tallies per_host_ and per_group_, all three
 * changed together under one mutex. take checks the caps, may displace an older holder, and
 * records the newcomer through place_locked. The Slot it returns later calls give_back, which
 * undoes the record through forget_locked. Ids only grow and are not reused, so the guard of a
 * displaced slot finds nothing to give back.
 */
#include "network/links/slot_limiter.h"

#include "network/peers/network_group.h"

namespace quorl::network {

namespace ip = boost::asio::ip;

std::string host_key(const ip::address& address) {
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        auto bytes = address.to_v6().to_bytes();
        // Clearing the last eight bytes leaves the first 64 bits, so two addresses that differ
        // only in the low half share one key and one per_host_ tally.
        for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
        return ip::address_v6(bytes).to_string() + "/64";
    }
    if (address.is_v6()) return ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

SlotLimiter::Taken SlotLimiter::take(const ip::address& address, std::function<void()> on_displaced) {
    const std::string host = host_key(address);
    const std::string group = network_group(address);
    Taken taken;
    std::function<void()> displaced_callback;
    {
        std::lock_guard lock(mutex_);
        auto count = [](const std::map<std::string, std::size_t>& counts, const std::string& key) {
            auto it = counts.find(key);
            return it == counts.end() ? std::size_t{0} : it->second;
        };
        // Both caps refuse at equality: with per_host 2 and two slots held, the third request is
        // turned away. They come before the total, so a host over its own cap displaces nobody.
        if (count(per_host_, host) >= limits_.per_host) {
            taken.refusal = SlotRefusal::Host;
            return taken;
        }
        if (count(per_group_, group) >= limits_.per_group) {
            taken.refusal = SlotRefusal::Group;
            return taken;
        }
        if (holders_.size() >= limits_.total) {
            if (!on_displaced) {
                taken.refusal = SlotRefusal::Total;
                return taken;
            }
            // The busiest group among displaceable holders gives up its oldest slot.
            std::map<std::string, std::size_t> displaceable;
            for (const auto& [id, holder] : holders_) {
                if (holder.on_displaced) ++displaceable[holder.group];
            }
            if (displaceable.empty()) {
                taken.refusal = SlotRefusal::Total;
                return taken;
            }
            // Only displaceable holders are counted, and the strict comparison keeps the first
            // group on a tie: counts A 2, B 3, C 3 pick B.
            auto busiest = displaceable.begin();
            for (auto it = displaceable.begin(); it != displaceable.end(); ++it) {
                if (it->second > busiest->second) busiest = it;
            }
            for (auto it = holders_.begin(); it != holders_.end(); ++it) {
                if (it->second.group != busiest->first || !it->second.on_displaced) continue;
                displaced_callback = std::move(it->second.on_displaced);
                // Read before forget_locked erases the holder. make_address does not take the /64
                // suffix of an IPv6 key, so it is cut off; an IPv4 key has none and passes whole.
                taken.displaced = ip::make_address(it->second.host.substr(0, it->second.host.find('/')));
                forget_locked(it);
                break;
            }
        }
        taken.slot.emplace(place_locked(host, group, std::move(on_displaced)));
    }
    // Runs after the mutex is released, because the callback may end a Slot, whose give_back locks
    // the same mutex.
    if (displaced_callback) displaced_callback();
    return taken;
}

SlotLimiter::Slot SlotLimiter::take_beyond_limit(const ip::address& address) {
    std::lock_guard lock(mutex_);
    return place_locked(host_key(address), network_group(address), {});
}

SlotLimiter::Slot SlotLimiter::place_locked(const std::string& host, const std::string& group,
                                            std::function<void()> on_displaced) {
    const std::uint64_t id = next_id_++;
    holders_.emplace(id, Holder{host, group, std::move(on_displaced)});
    ++per_host_[host];
    ++per_group_[group];
    // shared_from_this needs a limiter owned by a shared_ptr, as make ensures; the Slot then keeps
    // the limiter alive.
    return Slot(shared_from_this(), id);
}

void SlotLimiter::forget_locked(std::map<std::uint64_t, Holder>::iterator it) {
    auto drop = [](std::map<std::string, std::size_t>& counts, const std::string& key) {
        auto c = counts.find(key);
        // A tally that reaches zero is erased, so the maps list just the hosts and groups that
        // hold a slot.
        if (c != counts.end() && --c->second == 0) counts.erase(c);
    };
    drop(per_host_, it->second.host);
    drop(per_group_, it->second.group);
    holders_.erase(it);
}

void SlotLimiter::give_back(std::uint64_t id) {
    std::function<void()> callback;  // destroyed after the lock: it may own a stream
    std::lock_guard lock(mutex_);
    auto it = holders_.find(id);
    if (it == holders_.end()) return;
    callback = std::move(it->second.on_displaced);
    forget_locked(it);
}

std::size_t SlotLimiter::in_use() const {
    std::lock_guard lock(mutex_);
    return holders_.size();
}

std::size_t SlotLimiter::in_use_by_host(const ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = per_host_.find(host_key(address));
    return it == per_host_.end() ? 0 : it->second;
}

std::size_t SlotLimiter::in_use_by_group(const ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = per_group_.find(network_group(address));
    return it == per_group_.end() ? 0 : it->second;
}

}  // namespace quorl::network
