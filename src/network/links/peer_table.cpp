/*
 * Keeps the table of current peer links, one entry per remote address, behind a reader/writer
 * lock: lookups and listings share it, while changes hold it alone. An address can be reused by a
 * newer link, so removal and the persistent mark also compare the link id. Listings return copies,
 * which may be out of date once the lock is released. When room is needed, accepted links are
 * turned into candidates for choose_eviction, and the chosen entry is dropped from the table.
 */
#include "network/links/peer_table.h"

#include "network/links/eviction.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace quorl::network {

void PeerTable::insert(PeerEntry entry) {
    // A replaced entry's sender is released after the lock, where its queue may close.
    PeerEntry replaced;
    {
        std::unique_lock lock(mutex_);
        // The key is copied from entry.addr here, before entry is moved from below. An existing
        // entry is left untouched by try_emplace, so it can still be moved out whole.
        auto [it, inserted] = entries_.try_emplace(entry.addr);
        if (!inserted) replaced = std::move(it->second);
        it->second = std::move(entry);
    }
}

bool PeerTable::remove(const SocketAddress& addr, std::uint64_t link_id) {
    // The removed entry's sender is released after the lock, where its queue may close.
    PeerEntry removed;
    {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(addr);
        // The id check protects a successor: if link 9 has replaced link 7 at the same address, a
        // late remove(addr, 7) returns false and leaves link 9 in place. A link already evicted
        // also gets false.
        if (it == entries_.end() || it->second.link_id != link_id) return false;
        removed = std::move(it->second);
        entries_.erase(it);
    }
    return true;
}

std::size_t PeerTable::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

std::size_t PeerTable::accepted_count() const {
    std::shared_lock lock(mutex_);
    std::size_t n = 0;
    // The comparison adds 1 for an accepted link and 0 for an outgoing one.
    for (const auto& [addr, entry] : entries_) n += entry.kind == LinkKind::Accepted;
    return n;
}

std::optional<LinkSender> PeerTable::sender_of(const SocketAddress& addr) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return std::nullopt;
    return it->second.sender;
}

std::vector<SocketAddress> PeerTable::listening_addrs_except(const SocketAddress& requester) const {
    std::shared_lock lock(mutex_);
    std::vector<SocketAddress> out;
    for (const auto& [addr, entry] : entries_) {
        if (addr == requester || entry.block_relay) continue;
        // An outgoing link's remote address is where that peer listens: list it too, so that
        // a node learns the nodes its peers dialled.
        if (entry.kind == LinkKind::Outgoing) {
            out.push_back(addr);
        } else if (entry.listening_addr) {
            // An accepted link is listed only under the listening address set for it, not its
            // remote address; until one is set, it is left out.
            out.push_back(*entry.listening_addr);
        }
    }
    return out;
}

bool PeerTable::set_listening_addr(const SocketAddress& addr, SocketAddress listening) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return false;
    it->second.listening_addr = listening;
    return true;
}

bool PeerTable::set_onion_address(const SocketAddress& addr, std::string onion) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return false;
    it->second.onion_address = std::move(onion);
    return true;
}

bool PeerTable::mark_persistent(const SocketAddress& addr, std::uint64_t link_id) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end() || it->second.link_id != link_id) return false;
    it->second.persistent = true;
    return true;
}

// The caller must already hold mutex_, shared or exclusive, because this takes no lock itself.
// Outgoing links never become candidates.
std::optional<std::uint64_t> PeerTable::victim_locked(const boost::asio::ip::address& newcomer) const {
    std::vector<EvictionCandidate> candidates;
    for (const auto& [addr, entry] : entries_) {
        if (entry.kind != LinkKind::Accepted) continue;
        EvictionCandidate c;
        c.link_id = entry.link_id;
        c.addr = addr;
        c.persistent = entry.persistent;
        c.connected_at = entry.connected_at;
        c.latency = entry.latency;
        // The atomic holds steady_clock ticks, with 0 meaning no time recorded; a null pointer is
        // treated the same, and the candidate's field then keeps its default.
        const std::int64_t ticks = entry.last_new_packet ? entry.last_new_packet->load() : 0;
        if (ticks != 0) {
            c.last_new_packet = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
        }
        candidates.push_back(std::move(c));
    }
    return choose_eviction(std::move(candidates), newcomer);
}

// The answer holds only while the lock does, so evict_one chooses afresh and can still return
// false after a true here.
bool PeerTable::could_evict_for(const boost::asio::ip::address& newcomer) const {
    std::shared_lock lock(mutex_);
    return victim_locked(newcomer).has_value();
}

bool PeerTable::evict_one(const boost::asio::ip::address& newcomer) {
    PeerEntry evicted;  // released after the lock, where its queue closes
    {
        // Choice and erase share one exclusive lock, so the chosen entry cannot vanish before
        // find_if looks for its id.
        std::unique_lock lock(mutex_);
        auto victim = victim_locked(newcomer);
        if (!victim) return false;
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e.second.link_id == *victim; });
        evicted = std::move(it->second);
        entries_.erase(it);
    }
    return true;
}

std::vector<PeerEntry> PeerTable::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<PeerEntry> out;
    out.reserve(entries_.size());
    for (const auto& [addr, entry] : entries_) out.push_back(entry);
    return out;
}

std::vector<PeerTable::LinkRef> PeerTable::links() const {
    std::shared_lock lock(mutex_);
    std::vector<LinkRef> out;
    out.reserve(entries_.size());
    for (const auto& [addr, entry] : entries_) {
        // Links not yet marked persistent are skipped, so the result can be shorter than the
        // reserved size.
        if (entry.persistent) out.push_back({addr, entry.link_id, entry.sender, entry.last_new_packet, entry.peers_asked, entry.relay,
                                          entry.block_relay});
    }
    return out;
}

}  // namespace quorl::network
