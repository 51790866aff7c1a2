#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorl::network {

// An accepted link as eviction sees it.
struct EvictionCandidate {
    std::uint64_t link_id = 0;
    boost::asio::ip::tcp::endpoint addr;
    // Not yet persistent: a peer that so far only asked for peers, and goes first.
    bool persistent = true;
    std::chrono::steady_clock::time_point connected_at;
    // Accept to the end of the TLS handshake, as measured here.
    std::chrono::nanoseconds latency{};
    // When the link last brought a packet that was new here; empty when never.
    std::optional<std::chrono::steady_clock::time_point> last_new_packet;
};

// Links kept out of eviction for each of the three merits, at most; a table of n accepted
// links protects n / kProtectedShareDivisor for each, so small tables still evict.
inline constexpr std::size_t kProtectedPerMerit = 4;
inline constexpr std::size_t kProtectedShareDivisor = 8;

// The link to drop so that a newcomer from `newcomer` fits in a full table, or nothing. Protects,
// among persistent links, those that most recently brought new packets, the lowest latency and
// the longest connected; of the rest, takes the network group (see network_group) holding the
// most links (ties: the group with the youngest link), and in it the host holding the most, and
// drops that host's link that is not persistent yet, or else its youngest. Nothing when every
// link is protected, or when the newcomer's own host is that busiest host (taking it in would
// only swap one of its links for another). Outgoing links are never candidates.
std::optional<std::uint64_t> choose_eviction(std::vector<EvictionCandidate> candidates,
                                             const boost::asio::ip::address& newcomer);

}  // namespace quorl::network
