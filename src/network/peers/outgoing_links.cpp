/*
 * Tracks outgoing links in a map keyed by endpoint, guarded by one mutex, and reports to the
 * address book how they fared. begin adds an entry, established and answered mark its progress,
 * and ended removes it; a dial that fails must be ended too, or its host stays blocked for new
 * dials. Progress calls for an endpoint not in the map do nothing. The list queries return copies
 * taken under the lock, which may be outdated by the time they are used.
 */
#include "network/peers/outgoing_links.h"

#include <chrono>

#include "network/peers/network_group.h"
#include "util/unix_time.h"

namespace quorl::network {

bool OutgoingLinks::begin(const boost::asio::ip::tcp::endpoint& addr, OutgoingKind kind) {
    const auto host = unmapped_address(addr.address());
    std::lock_guard lock(mutex_);
    // The key includes the port, so a lookup by key would miss a link to another port of the same
    // host; hence the scan. Check and insert share one lock, so of two racing dials to a host only
    // one begins.
    for (const auto& [linked, state] : links_) {
        if (unmapped_address(linked.address()) == host) return false;
    }
    State state;
    state.kind = kind;
    return links_.emplace(addr, state).second;
}

void OutgoingLinks::established(const boost::asio::ip::tcp::endpoint& addr) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(addr);
    if (it == links_.end()) return;
    it->second.up = true;
    it->second.up_since = std::chrono::steady_clock::now();
}

void OutgoingLinks::answered(const boost::asio::ip::tcp::endpoint& addr) {
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(addr);
        // A repeated answer stops here, so the book hears of a good link once.
        if (it == links_.end() || it->second.answered) return;
        it->second.answered = true;
    }
    if (book_) book_->mark_good(addr, unix_seconds_now());
}

void OutgoingLinks::ended(const boost::asio::ip::tcp::endpoint& addr) {
    State state;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(addr);
        if (it == links_.end()) return;
        // Copied before the erase, so that the book can be told without the lock held.
        state = it->second;
        links_.erase(it);
    }
    // up is tested first because up_since has no meaning before established. A link that answered
    // but ended 40 seconds after coming up is still marked failed.
    const bool short_lived = !state.up || std::chrono::steady_clock::now() - state.up_since < kShortLinkLimit;
    if ((!state.answered || short_lived) && book_) book_->mark_failed(addr, unix_seconds_now());
}

std::size_t OutgoingLinks::count() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

std::size_t OutgoingLinks::count(OutgoingKind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [addr, state] : links_) n += state.kind == kind;
    return n;
}

std::vector<boost::asio::ip::tcp::endpoint> OutgoingLinks::addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<boost::asio::ip::tcp::endpoint> out;
    for (const auto& [addr, state] : links_) out.push_back(addr);
    return out;
}

std::vector<boost::asio::ip::tcp::endpoint> OutgoingLinks::established_addresses(OutgoingKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<boost::asio::ip::tcp::endpoint> out;
    for (const auto& [addr, state] : links_) {
        if (state.up && state.kind == kind) out.push_back(addr);
    }
    return out;
}

std::vector<boost::asio::ip::tcp::endpoint> OutgoingLinks::anchors() const {
    return established_addresses(OutgoingKind::BlockRelay);
}

std::set<std::string> OutgoingLinks::groups() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [addr, state] : links_) out.insert(network_group(addr.address()));
    return out;
}

}  // namespace quorl::network
