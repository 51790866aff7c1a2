#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "network/links/outgoing_queue.h"

namespace quorl::network {

class LinkRelay;

using SocketAddress = boost::asio::ip::tcp::endpoint;

// Accepted links count against max_peers; outgoing links (opened by this node) do not.
enum class LinkKind { Accepted, Outgoing };

// One connected peer.
struct PeerEntry {
    SocketAddress addr;                         // remote address of the link, the table key
    std::optional<SocketAddress> listening_addr;  // from AnnounceListeningPort
    std::optional<std::string> onion_address;     // from AnnounceOnionAddress
    LinkSender sender;                            // the link's outgoing queue
    LinkKind kind = LinkKind::Accepted;
    std::uint64_t link_id = 0;                    // tells a replaced link from its successor
    // Whether relays and announcements go to this link. An accepted link that has only asked
    // for peers gets nothing unasked: its peer reads one answer and hangs up.
    bool persistent = true;
    // When the link last received a frame (steady clock ticks); the link updates it for its
    // silence watch.
    std::shared_ptr<std::atomic<std::int64_t>> last_heard;
    // When the link came up (steady clock) and how long its TCP and TLS set-up took.
    std::chrono::steady_clock::time_point connected_at = std::chrono::steady_clock::now();
    std::chrono::nanoseconds latency{};
    // When the link last brought a packet that was new here (steady clock ticks, 0: never);
    // the relay of that packet updates it.
    std::shared_ptr<std::atomic<std::int64_t>> last_new_packet = std::make_shared<std::atomic<std::int64_t>>(0);
    // An outgoing link that carries packets only: no addresses either way, and it is never
    // named to anyone (a PeerList, the live links, the onion addresses).
    bool block_relay = false;
    // Set by whoever asks this link's peer for its peers: its next PeerList is an answer.
    std::shared_ptr<std::atomic<bool>> peers_asked = std::make_shared<std::atomic<bool>>(false);
    // The link's relay state: whether new packets reach it as announced seeds, and which.
    std::shared_ptr<LinkRelay> relay;
};

// The connected peers, keyed by remote address, iterated in a stable order. The lock is held
// only for in-memory work, never across an await or I/O.
class PeerTable {
public:
    // Inserts or replaces the entry under entry.addr.
    void insert(PeerEntry entry);
    // Removes the entry of `addr` when it still belongs to link `link_id`.
    bool remove(const SocketAddress& addr, std::uint64_t link_id);

    std::size_t size() const;
    std::size_t accepted_count() const;

    // The sender of the entry of `addr`, when present.
    std::optional<LinkSender> sender_of(const SocketAddress& addr) const;
    // Where the peers of every entry except `requester`'s listen, in table order: an accepted
    // link's announced address, an outgoing link's remote address. Block-relay links are left
    // out.
    std::vector<SocketAddress> listening_addrs_except(const SocketAddress& requester) const;
    // Updates one entry; false when it is gone.
    bool set_listening_addr(const SocketAddress& addr, SocketAddress listening);
    bool set_onion_address(const SocketAddress& addr, std::string onion);
    // Marks the entry of `addr` (still belonging to link `link_id`) persistent; false when gone.
    bool mark_persistent(const SocketAddress& addr, std::uint64_t link_id);

    // Makes room in a full table for a newcomer from `newcomer`: removes the accepted link that
    // choose_eviction picks (from the network group holding the most, after protecting the
    // useful ones, never for a newcomer from the busiest host itself). Removing the entry ends that link. False
    // when nothing may go. Outgoing links never go.
    bool evict_one(const boost::asio::ip::address& newcomer);
    // Whether evict_one(newcomer) would find a link to drop now.
    bool could_evict_for(const boost::asio::ip::address& newcomer) const;

    // Copies of every entry, in table order.
    std::vector<PeerEntry> snapshot() const;
    // The sending handles of every persistent link, in table order. Pushes happen after the lock is
    // released: waking a writer may run it at once, and it may end its link and remove it.
    struct LinkRef {
        SocketAddress addr;
        std::uint64_t link_id;
        LinkSender sender;
        std::shared_ptr<std::atomic<std::int64_t>> last_new_packet;
        std::shared_ptr<std::atomic<bool>> peers_asked;
        std::shared_ptr<LinkRelay> relay;
        bool block_relay = false;
    };
    std::vector<LinkRef> links() const;

private:
    std::optional<std::uint64_t> victim_locked(const boost::asio::ip::address& newcomer) const;

    mutable std::shared_mutex mutex_;
    std::map<SocketAddress, PeerEntry> entries_;
};

}  // namespace quorl::network
