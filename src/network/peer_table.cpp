/*
 * Keeps the connected peers in one ordered map under a shared mutex: readers share the lock, and
 * changes to the map or an entry take it exclusively. Lookups return copies, so callers work
 * without the lock and hold no reference into the map. Copying a LinkSender locks its queue's
 * mutex, so the lock order is table first, then queue; a queue's mutex must not be held while
 * calling in here.
 */
#include "network/peer_table.h"

#include <mutex>

namespace quorl::network {

void PeerTable::insert(PeerEntry entry) {
    // A replaced entry's sender is released after the lock, where its queue may close.
    PeerEntry replaced;
    {
        std::unique_lock lock(mutex_);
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
        // Link 7 may end after link 9 took over its address; its late remove(addr, 7) finds id 9
        // and leaves the successor alone.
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
    for (const auto& [addr, entry] : entries_) n += entry.kind == LinkKind::Accepted;
    return n;
}

std::optional<LinkSender> PeerTable::sender_of(const SocketAddress& addr) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return std::nullopt;
    // The copy counts as a sender, so the queue does not end for lack of senders while the caller
    // holds it, even if the entry is removed meanwhile.
    return it->second.sender;
}

std::vector<SocketAddress> PeerTable::listening_addrs_except(const SocketAddress& requester) const {
    std::shared_lock lock(mutex_);
    std::vector<SocketAddress> out;
    for (const auto& [addr, entry] : entries_) {
        if (addr != requester && entry.listening_addr) out.push_back(*entry.listening_addr);
    }
    return out;
}

bool PeerTable::set_listening_addr(const SocketAddress& addr, SocketAddress listening) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return false;
    // The entry stays keyed by its remote address; the listening address is just a field.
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

std::vector<PeerEntry> PeerTable::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<PeerEntry> out;
    out.reserve(entries_.size());
    // The copies share the live entries' atomics through shared_ptr, so last_heard and
    // last_new_packet can still change after the snapshot.
    for (const auto& [addr, entry] : entries_) out.push_back(entry);
    return out;
}

std::vector<PeerTable::LinkRef> PeerTable::links() const {
    std::shared_lock lock(mutex_);
    std::vector<LinkRef> out;
    out.reserve(entries_.size());
    for (const auto& [addr, entry] : entries_) out.push_back({addr, entry.link_id, entry.sender});
    return out;
}

}  // namespace quorl::network
