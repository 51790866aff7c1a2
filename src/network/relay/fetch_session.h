#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "network/links/link_context.h"
#include "network/relay/link_relay.h"
#include "network/wire/compact_message.h"

namespace quorl::network {

// Seeds looked up in the store per query when serving a fetch.
inline constexpr std::size_t kMaxSeedsPerLookup = 1000;

// The announce-then-fetch side of one link whose ends both announced it: fetches the announced
// packets this node lacks (one link at a time per seed, through the node's FetchTable) and
// serves the peer's fetches from the store, each packet in full at most once on this link.
// Received packets go to the intake through the link like any other.
class FetchSession {
public:
    FetchSession(SocketAddress remote, std::uint64_t link_id, LinkContext context, std::shared_ptr<LinkRelay> relay);

    // `max_frame_bytes`: the link's negotiated frame limit, which every answer respects.
    boost::asio::awaitable<void> on_announce(wire::SeedAnnounce announce, std::uint32_t max_frame_bytes);
    boost::asio::awaitable<void> on_fetch(wire::SeedFetch fetch, std::uint32_t max_frame_bytes);
    void on_not_found(const wire::NotFound& not_found);
    // Seeds the peer holds that reconciliation found missing here: fetched like announced ones,
    // without asking the store again (the seed index already did).
    void fetch_missing(const std::vector<data::Bytes32>& seeds, std::uint32_t max_frame_bytes);
    // Fetches are answered with AgedPackets (each packet with its first-seen time) from now on:
    // the peer reconciles and judges age the same way.
    void answer_with_age() { with_age_ = true; }

private:
    void push(const wire::CompactMessage& message);
    // Claims the seeds in the node's fetch table and asks this link for those it gets.
    void claim_and_ask(const std::vector<data::Bytes32>& seeds, std::uint32_t max_frame_bytes);

    SocketAddress remote_;
    std::string remote_text_;
    std::uint64_t link_id_;
    LinkContext context_;
    std::shared_ptr<LinkRelay> relay_;
    bool with_age_ = false;
};

// Elements of `element_bytes` that fit one compact list frame of at most `max_frame_bytes`.
std::size_t list_capacity(std::uint32_t max_frame_bytes, std::size_t element_bytes);

}  // namespace quorl::network
