#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorl::network {

// A full-relay outgoing link that has brought nothing new (no packet this node lacked) for this
// long, while another outgoing link did, is replaced: a peer that only holds a slot would
// otherwise keep this node's view of the network for good. Addresses do not count as news: any
// liar can name fresh ones at no cost, and would so keep its own link while honest ones went.
inline constexpr std::chrono::minutes kStaleLinkAfter{25};
// At most one link is replaced per this interval, so that a quiet network is not churned.
inline constexpr std::chrono::minutes kRotationInterval{10};

// What the rotation rule needs to know of one outgoing link (times on the steady clock).
struct OutgoingActivity {
    boost::asio::ip::tcp::endpoint addr;
    std::uint64_t link_id = 0;
    bool block_relay = false;
    std::chrono::steady_clock::time_point connected_at;
    // The last packet it brought that was new here; nothing: never.
    std::optional<std::chrono::steady_clock::time_point> last_news;
};

// Picks the outgoing link to replace, at most once per kRotationInterval. The clock is passed
// in, so the rule runs on any time line. Thread-compatible (one owner).
class LinkRotation {
public:
    explicit LinkRotation(std::chrono::steady_clock::duration stale_after = kStaleLinkAfter,
                          std::chrono::steady_clock::duration interval = kRotationInterval)
        : stale_after_(stale_after), interval_(interval) {}

    // Of `links`, the full-relay link to close now, if any: up for stale_after and silent (no
    // news) for as long, the stalest such link, while another outgoing link (of either kind)
    // brought news within stale_after and at least one other full-relay link stays. Records the
    // rotation when it returns one.
    std::optional<OutgoingActivity> due(const std::vector<OutgoingActivity>& links,
                                        std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::duration stale_after_;
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_rotation_;
};

}  // namespace quorl::network
