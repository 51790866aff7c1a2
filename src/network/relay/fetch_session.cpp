/*
 * Runs the announce-then-fetch exchange with one peer, in both directions. Seeds the peer is known
 * to have are narrowed to those worth asking for, then claim_and_ask claims them in the fetch
 * table under this link's id and sends the asks. The other way round, on_fetch answers the peer's
 * asks with packets, followed by a NotFound for the rest. Outgoing lists are cut to the frame
 * limit the caller passes in. The seen filter, fetch table and database may be absent, but the
 * peer table and relay must exist.
 */
#include "network/relay/fetch_session.h"

#include <algorithm>
#include <unordered_set>

#include "data/first_seen.h"
#include "data/seed_queries.h"
#include "network/links/server_log.h"
#include "network/relay/fetch_table.h"
#include "data/recent_seeds.h"
#include "network/relay/seen_seeds.h"
#include "network/wire/compact_codec.h"
#include "util/socket_address.h"
#include "util/unix_time.h"

namespace quorl::network {

// Gives how many elements fit beside the fixed part of a body. Were the empty body 10 bytes, a
// 1000-byte limit would hold (1000 - 10) / 32 = 30 seeds. The comparison keeps the unsigned
// subtraction from wrapping when the limit is too small; callers raise the resulting 0 to 1 so
// that their loops still advance.
std::size_t list_capacity(std::uint32_t max_frame_bytes, std::size_t element_bytes) {
    const std::size_t empty = wire::compact_list_body_bytes(0, element_bytes);
    return max_frame_bytes > empty ? (max_frame_bytes - empty) / element_bytes : 0;
}

FetchSession::FetchSession(SocketAddress remote, std::uint64_t link_id, LinkContext context,
                           std::shared_ptr<LinkRelay> relay)
    : remote_(remote),
      remote_text_(format_socket_address(remote)),
      link_id_(link_id),
      context_(std::move(context)),
      relay_(std::move(relay)) {}

// Looks the sender up anew for each frame, so a link that left the table in the meantime, such as
// during a database wait, just gets nothing. A failed push is logged but not reported to the
// caller, which carries on with its next frame.
void FetchSession::push(const wire::CompactMessage& message) {
    auto sender = context_.peers->sender_of(remote_);
    if (!sender) return;
    PushResult pushed = sender->push(std::make_shared<const std::string>(wire::encode_compact_frame(message)));
    if (pushed != PushResult::Queued) {
        server_log().warn("Failed to send to {}: {}", remote_text_, push_error_text(pushed));
    }
}

// Narrows the list in two steps: the in-memory filter first, then one database lookup for the
// seeds it does not hold. If that lookup throws, nothing is claimed, so no seed is tied to this
// link.
boost::asio::awaitable<void> FetchSession::on_announce(wire::SeedAnnounce announce, std::uint32_t max_frame_bytes) {
    server_log().debug("Received announcement of {} seeds from {}", announce.seeds.size(), remote_text_);
    std::vector<data::Bytes32> unknown;
    for (const auto& seed : announce.seeds) {
        relay_->known(seed);  // never announced back to the peer that has it
        if (!context_.seen || !context_.seen->contains(seed)) unknown.push_back(seed);
    }
    if (unknown.empty() || !context_.fetches || !context_.database) co_return;
    std::vector<data::Bytes32> held;
    try {
        // Older than the filter remembers: the seed index says.
        held = co_await data::stored_among(*context_.database, unknown);
    } catch (const std::exception& e) {
        server_log().error("Failed to check missing seeds: {}", e.what());
        co_return;
    }
    if (!held.empty()) {
        std::unordered_set<data::Bytes32, data::RecentSeeds::SeedHash> have(held.begin(), held.end());
        std::erase_if(unknown, [&](const data::Bytes32& seed) { return have.contains(seed); });
        if (context_.seen) {
            // Puts stored seeds back into the filter, so that their next announcement can be
            // settled without the database.
            for (const auto& seed : held) context_.seen->insert(seed);
        }
    }
    claim_and_ask(unknown, max_frame_bytes);
}

// Unlike on_announce, this consults neither the filter nor the seed index, so the caller should
// pass seeds already found missing.
void FetchSession::fetch_missing(const std::vector<data::Bytes32>& seeds, std::uint32_t max_frame_bytes) {
    if (seeds.empty() || !context_.fetches) return;
    for (const auto& seed : seeds) relay_->known(seed);
    // Without a database there is no record of what the cap gave up, so the whole list goes on.
    if (!context_.database) {
        claim_and_ask(seeds, max_frame_bytes);
        return;
    }
    // What the cap gave up is missing here on purpose: not fetched again while remembered.
    const auto& frontier = *context_.database->cap_frontier();
    std::vector<data::Bytes32> wanted;
    wanted.reserve(seeds.size());
    for (const auto& seed : seeds) {
        if (!frontier.declined(seed)) wanted.push_back(seed);
    }
    if (wanted.size() < seeds.size()) {
        server_log().debug("Not fetching {} seeds from {}: the storage cap gave them up",
                           seeds.size() - wanted.size(), remote_text_);
    }
    claim_and_ask(wanted, max_frame_bytes);
}

void FetchSession::claim_and_ask(const std::vector<data::Bytes32>& seeds, std::uint32_t max_frame_bytes) {
    auto sender = context_.peers->sender_of(remote_);
    // Comes before the claim, so that a link already gone does not claim seeds it could not ask
    // for.
    if (!sender) return;
    const auto now = FetchTable::Clock::now();
    // Only the seeds the table hands back are asked for, so the list sent may be shorter than the
    // one given.
    std::vector<data::Bytes32> ask = context_.fetches->claim(seeds, FetchSource{link_id_, *sender}, now);
    const std::size_t per_frame = std::max<std::size_t>(1, list_capacity(max_frame_bytes, 32));
    // With 70 seeds and room for 30 in a frame, the frames hold 30, 30 and 10.
    for (std::size_t i = 0; i < ask.size(); i += per_frame) {
        const std::size_t end = std::min(ask.size(), i + per_frame);
        push(wire::SeedFetch{std::vector<data::Bytes32>(ask.begin() + static_cast<std::ptrdiff_t>(i),
                                                        ask.begin() + static_cast<std::ptrdiff_t>(end))});
    }
    context_.fetches->sweep(now);
}

boost::asio::awaitable<void> FetchSession::on_fetch(wire::SeedFetch fetch, std::uint32_t max_frame_bytes) {
    server_log().debug("Received fetch of {} seeds from {}", fetch.seeds.size(), remote_text_);
    if (!context_.database) co_return;
    std::vector<data::Bytes32> wanted;
    for (const auto& seed : fetch.seeds) {
        // A packet goes out in full at most once per link: a repeated ask is not answered.
        if (relay_->send_in_full(seed)) wanted.push_back(seed);
    }
    const std::size_t per_frame = std::max<std::size_t>(1, list_capacity(max_frame_bytes, wire::kCompactPacketBytes));
    std::vector<data::Bytes32> missing;
    // Working in chunks bounds both the size of a lookup and the packets held in memory, since
    // each chunk is sent before the next one is read.
    for (std::size_t i = 0; i < wanted.size(); i += kMaxSeedsPerLookup) {
        const std::size_t end = std::min(wanted.size(), i + kMaxSeedsPerLookup);
        std::vector<data::Bytes32> chunk(wanted.begin() + static_cast<std::ptrdiff_t>(i),
                                         wanted.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<data::ScrambledMessage> packets;
        std::vector<data::AgedPacket> aged;
        try {
            // Just one of the two lists gets filled, so the send loop for the other does nothing.
            if (with_age_) {
                aged = co_await data::aged_packets_by_seeds(*context_.database, chunk, unix_seconds_now());
            } else {
                packets = co_await context_.database->packets_by_seeds(chunk);
            }
        } catch (const std::exception& e) {
            server_log().error("Failed to fetch messages for sync: {}", e.what());
            co_return;
        }
        // Matching by seed works whatever the order of the lookup's result, and shows which seeds
        // of the chunk had no packet.
        std::unordered_set<data::Bytes32, data::RecentSeeds::SeedHash> found;
        for (auto& p : packets) {
            found.insert(p.packet_seed);
            // Cleared so that this node's own value cannot go out with a plain packet.
            p.received_at.reset();
        }
        for (const auto& a : aged) found.insert(a.packet.packet_seed);
        for (const auto& seed : chunk) {
            if (!found.contains(seed)) missing.push_back(seed);
        }
        const std::size_t aged_per_frame = std::max<std::size_t>(1, list_capacity(max_frame_bytes, wire::kAgedPacketBytes));
        for (std::size_t j = 0; j < aged.size(); j += aged_per_frame) {
            const std::size_t stop = std::min(aged.size(), j + aged_per_frame);
            wire::AgedPackets frame;
            frame.packets.reserve(stop - j);
            for (std::size_t k = j; k < stop; ++k) {
                // Clamped before the cast to unsigned, where -1 would turn into
                // 18446744073709551615.
                frame.packets.push_back(
                    wire::AgedPacket{static_cast<std::uint64_t>(std::max<std::int64_t>(0, aged[k].first_seen)), aged[k].packet});
            }
            push(frame);
        }
        for (std::size_t j = 0; j < packets.size(); j += per_frame) {
            const std::size_t stop = std::min(packets.size(), j + per_frame);
            push(wire::Packets{std::vector<data::ScrambledMessage>(packets.begin() + static_cast<std::ptrdiff_t>(j),
                                                                   packets.begin() + static_cast<std::ptrdiff_t>(stop))});
        }
    }
    // Gathered over all chunks and sent after their packets, so the seeds not found share as few
    // frames as the limit allows.
    if (!missing.empty()) {
        const std::size_t seeds_per_frame = std::max<std::size_t>(1, list_capacity(max_frame_bytes, 32));
        for (std::size_t i = 0; i < missing.size(); i += seeds_per_frame) {
            const std::size_t end = std::min(missing.size(), i + seeds_per_frame);
            push(wire::NotFound{std::vector<data::Bytes32>(missing.begin() + static_cast<std::ptrdiff_t>(i),
                                                           missing.begin() + static_cast<std::ptrdiff_t>(end))});
        }
    }
}

// Passes the link id along, so that the table can tell whose answer this is.
void FetchSession::on_not_found(const wire::NotFound& not_found) {
    if (context_.fetches) context_.fetches->not_found(not_found.seeds, link_id_);
}

}  // namespace quorl::network
