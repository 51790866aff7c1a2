/*
 * Chooses by elimination which accepted link gives way to a newcomer. Three protection rounds
 * shrink one candidate list in turn, so a link saved by one merit takes no place in the next. What
 * remains is narrowed to a group, then to its hosts, then to a link. It works on its own copy and
 * returns an id, dropping nothing itself.
 */
#include "network/links/eviction.h"

#include <algorithm>
#include <map>
#include <string>

#include "network/peers/network_group.h"

namespace quorl::network {

namespace {

// Removes up to `count` persistent candidates that come first in `better` order.
template <class Better>
void protect(std::vector<EvictionCandidate>& candidates, std::size_t count, Better better) {
    std::stable_sort(candidates.begin(), candidates.end(), better);
    std::size_t kept = 0;
    for (auto it = candidates.begin(); it != candidates.end() && kept < count;) {
        // Links not yet persistent are passed over without using up a place, and stay evictable.
        if (it->persistent) {
            it = candidates.erase(it);
            ++kept;
        } else {
            ++it;
        }
    }
}

}  // namespace

std::optional<std::uint64_t> choose_eviction(std::vector<EvictionCandidate> candidates,
                                             const boost::asio::ip::address& newcomer) {
    // Fixed before anything is removed: 20 candidates give min(4, 2) = 2 places per merit, 100
    // give 4, fewer than 8 give none.
    const std::size_t share = std::min(kProtectedPerMerit, candidates.size() / kProtectedShareDivisor);
    // Only links that did bring new packets are protected for it.
    std::vector<EvictionCandidate> senders;
    // Splitting these off also keeps the comparator below from dereferencing an empty time.
    std::erase_if(candidates, [&senders](const EvictionCandidate& c) {
        if (!c.last_new_packet) return false;
        senders.push_back(c);
        return true;
    });
    protect(senders, share, [](const EvictionCandidate& a, const EvictionCandidate& b) {
        return *a.last_new_packet > *b.last_new_packet;
    });
    // Senders that won no place return to compete on the other merits.
    candidates.insert(candidates.end(), senders.begin(), senders.end());
    protect(candidates, share, [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.latency < b.latency; });
    protect(candidates, share,
            [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.connected_at < b.connected_at; });
    if (candidates.empty()) return std::nullopt;

    struct Group {
        std::size_t links = 0;
        std::chrono::steady_clock::time_point youngest;
    };
    std::map<std::string, Group> groups;
    for (const auto& c : candidates) {
        Group& g = groups[network_group(c.addr.address())];
        g.youngest = g.links == 0 ? c.connected_at : std::max(g.youngest, c.connected_at);
        ++g.links;
    }
    auto busiest = std::max_element(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second.links, a.second.youngest) < std::pair(b.second.links, b.second.youngest);
    });
    // Within the group, the host holding the most links gives one up; a newcomer from that very
    // host would only swap a link of its own.
    std::map<boost::asio::ip::address, std::size_t> per_host;
    for (const auto& c : candidates) {
        if (network_group(c.addr.address()) == busiest->first) ++per_host[c.addr.address()];
    }
    std::size_t most = 0;
    for (const auto& [host, links] : per_host) most = std::max(most, links);
    // Only unprotected links count: a newcomer's host with 2 still gets in when another host there
    // has 3.
    if (per_host.count(newcomer) != 0 && per_host[newcomer] >= most) return std::nullopt;
    const EvictionCandidate* victim = nullptr;
    for (const auto& c : candidates) {
        if (network_group(c.addr.address()) != busiest->first || per_host[c.addr.address()] != most) continue;
        // The times are crossed so that the later one wins: between persistent links from 10 and
        // 50, (true, 10) < (true, 50) picks 50.
        if (victim == nullptr || std::pair(c.persistent, victim->connected_at) < std::pair(victim->persistent, c.connected_at)) {
            victim = &c;
        }
    }
    // Never null: some host in the busiest group holds exactly `most` links.
    return victim->link_id;
}

}  // namespace quorl::network
