/*
 * Keeps one entry per wanted seed, naming the link asked now, a deadline and the other links that
 * can be asked. Links enter seeds through claim, which returns those to ask at once. Settled,
 * not_found and link_ended close entries or free them for another source, and sweep hands freed
 * and timed-out entries on. Throughout, a link's count in per_link_ equals the number of entries
 * it owns, so every change of owner has to change that count under the same lock.
 */
#include "network/relay/fetch_table.h"

#include <algorithm>
#include <memory>

#include "network/wire/compact_codec.h"

namespace quorl::network {

// The caller holds mutex_, which is not recursive, so locking here would deadlock. A link with no
// count has nothing in flight; at 1023 one more fits, at 1024 none.
bool FetchTable::has_room(std::uint64_t link_id) const {
    auto it = per_link_.find(link_id);
    return it == per_link_.end() || it->second < kMaxFetchesPerLink;
}

// Has to run before an owned entry is erased or given to another link, or the old owner's count
// stays too high and its room is lost for good. Owner 0 means nobody, so a second call does
// nothing and real link ids must not be 0.
void FetchTable::release_owner(Entry& entry) {
    if (entry.owner == 0) return;
    auto it = per_link_.find(entry.owner);
    if (it != per_link_.end() && --it->second == 0) per_link_.erase(it);
    entry.owner = 0;
}

std::vector<data::Bytes32> FetchTable::claim(const std::vector<data::Bytes32>& seeds, const FetchSource& source,
                                             Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<data::Bytes32> ask;
    for (const auto& seed : seeds) {
        auto it = entries_.find(seed);
        if (it == entries_.end()) {
            // With the table full, a new seed is dropped without a trace, while seeds already
            // entered can still gain sources.
            if (entries_.size() >= kMaxFetchesInFlight) continue;
            it = entries_.emplace(seed, Entry{}).first;
            it->second.announced = next_claim_++;
        }
        Entry& entry = it->second;
        const bool listed = std::any_of(entry.sources.begin(), entry.sources.end(),
                                        [&](const FetchSource& s) { return s.link_id == source.link_id; });
        // A link beyond the fourth is not remembered, yet it can still become the owner below when
        // nobody else is.
        if (!listed && entry.sources.size() < kMaxFetchSources) entry.sources.push_back(source);
        // This also covers a seed listed twice in one call: the first pass set the owner, so it is
        // asked for once.
        if (entry.owner != 0 || !has_room(source.link_id)) {
            // In flight elsewhere, or this link has too much in flight: a sweep asks later.
            if (entry.owner == 0 && entry.deadline == Clock::time_point{}) entry.deadline = now;
            continue;
        }
        entry.owner = source.link_id;
        entry.deadline = now + kFetchTimeout;
        ++per_link_[source.link_id];
        ask.push_back(seed);
    }
    return ask;
}

void FetchTable::settled(const data::Bytes32& seed, bool held) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(seed);
    if (it == entries_.end()) return;
    if (held) {
        release_owner(it->second);
        entries_.erase(it);
        return;
    }
    // The owner sent something else under this seed: ask the next one.
    Entry& entry = it->second;
    const std::uint64_t owner = entry.owner;
    release_owner(entry);
    std::erase_if(entry.sources, [&](const FetchSource& s) { return s.link_id == owner; });
    if (entry.sources.empty()) {
        entries_.erase(it);
    } else {
        // The clock's zero point is before any sweep's now, so the entry is due at the next sweep
        // instead of after the timeout.
        entry.deadline = Clock::time_point{};
    }
}

void FetchTable::not_found(const std::vector<data::Bytes32>& seeds, std::uint64_t link_id) {
    std::lock_guard lock(mutex_);
    for (const auto& seed : seeds) {
        auto it = entries_.find(seed);
        if (it == entries_.end()) continue;
        Entry& entry = it->second;
        if (entry.owner == link_id) release_owner(entry);
        std::erase_if(entry.sources, [&](const FetchSource& s) { return s.link_id == link_id; });
        if (entry.sources.empty()) {
            // Does nothing when this link was the owner; it matters when the owner is a link that
            // found no place among the sources.
            release_owner(entry);
            entries_.erase(it);
        } else if (entry.owner == 0) {
            entry.deadline = Clock::time_point{};
        }
    }
}

void FetchTable::link_ended(std::uint64_t link_id) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        const bool owned = entry.owner == link_id;
        if (owned) release_owner(entry);
        std::erase_if(entry.sources, [&](const FetchSource& s) { return s.link_id == link_id; });
        // An entry another link is still delivering stays, even with no source left.
        if (entry.sources.empty() && entry.owner == 0) {
            it = entries_.erase(it);
            continue;
        }
        if (owned) entry.deadline = Clock::time_point{};
        ++it;
    }
    per_link_.erase(link_id);
}

std::size_t FetchTable::sweep(Clock::time_point now) {
    // Per link asked again: its sender and the seeds.
    std::map<std::uint64_t, std::pair<LinkSender, std::vector<data::Bytes32>>> asks;
    {
        std::lock_guard lock(mutex_);
        // The interval is shared by all callers: after one sweep, calls within 20 ms return 0
        // whichever link makes them.
        if (now - last_sweep_ < kFetchSweepInterval) return 0;
        last_sweep_ = now;
        // Due fetches, newest first: under a flood from one link, what was announced last (a
        // live packet among them) is not queued behind the whole backlog; the backlog drains
        // once the flood stops.
        std::vector<decltype(entries_)::iterator> due;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.deadline <= now) due.push_back(it);
        }
        std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->second.announced > b->second.announced; });
        for (auto it : due) {
            Entry& entry = it->second;
            if (entry.owner != 0) {
                // Timed out: that link is not asked for this seed again.
                const std::uint64_t late = entry.owner;
                release_owner(entry);
                std::erase_if(entry.sources, [&](const FetchSource& s) { return s.link_id == late; });
            }
            auto next = std::find_if(entry.sources.begin(), entry.sources.end(), [&](const FetchSource& s) {
                return has_room(s.link_id) && s.sender.valid();
            });
            if (next == entry.sources.end()) {
                if (entry.sources.empty()) {
                    entries_.erase(it);  // erasing one element leaves the other iterators valid
                } else {
                    entry.deadline = now;  // every source is busy: the next sweep tries again
                }
                continue;
            }
            entry.owner = next->link_id;
            entry.deadline = now + kFetchTimeout;
            // Counted at once, so later seeds of this same sweep see it: a link at 1023 takes this
            // seed, and the next one goes to another source.
            ++per_link_[next->link_id];
            auto& ask = asks[next->link_id];
            ask.first = next->sender;
            ask.second.push_back(it->first);
        }
    }
    // The lock is released by now, so encoding and pushing frames does not hold up other links.
    std::size_t asked = 0;
    for (auto& [link, ask] : asks) {
        // Read before the seeds are moved into the frame; a refused push still counts as asked.
        asked += ask.second.size();
        // A link that is gone refuses the push; its fetches time out and move on again.
        ask.first.push(std::make_shared<const std::string>(wire::encode_compact_frame(wire::SeedFetch{std::move(ask.second)})));
    }
    return asked;
}

// Includes entries waiting for a link with room, which in_flight_from counts for no link.
std::size_t FetchTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t FetchTable::in_flight_from(std::uint64_t link_id) const {
    std::lock_guard lock(mutex_);
    auto it = per_link_.find(link_id);
    return it == per_link_.end() ? 0 : it->second;
}

}  // namespace quorl::network
