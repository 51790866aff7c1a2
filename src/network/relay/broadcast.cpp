/*
 * Hands a batch of relays to the linked peers, each in the form its link agreed on. For a link it
 * gathers the frames that did not come from there and pushes them as one batch, while an announce
 * link gets seeds put into its LinkRelay instead. The origin link gets a fresh timestamp, not the
 * packet.
 */
#include "network/relay/broadcast.h"

#include <chrono>
#include <vector>

#include "network/relay/link_relay.h"
#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

std::size_t broadcast(std::span<const Relay> relays, const PeerTable& peers) {
    if (relays.empty()) return 0;
    std::size_t queued = 0;
    std::vector<OutgoingFrame> frames;
    frames.reserve(relays.size());
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (const auto& link : peers.links()) {
        frames.clear();
        // A link without a relay object falls back to Json, so link.relay is non-null wherever the
        // mode is Announce.
        const LinkRelay::Mode mode = link.relay ? link.relay->mode() : LinkRelay::Mode::Json;
        for (const auto& relay : relays) {
            if (relay.origin_link == kNoLink || relay.origin_link != link.link_id) {
                if (mode == LinkRelay::Mode::Announce) {
                    if (link.relay->queue(relay.seed)) ++queued;
                } else if (mode == LinkRelay::Mode::Compact && relay.compact_frame) {
                    frames.push_back(relay.compact_frame);
                } else {
                    frames.push_back(relay.frame);
                }
            } else if (link.last_new_packet) {
                // Only new packets are relayed: this link brought one, which eviction values.
                link.last_new_packet->store(now);
            }
        }
        // Also passes over links in announce mode, whose seeds were queued and counted above.
        if (frames.empty()) continue;
        PushResult result = link.sender.push_all(frames);
        if (result == PushResult::Queued) {
            queued += frames.size();
        } else {
            log::target(log::kNetworkServer)
                .error("Failed to send scrambled message to peer {}: {}", format_socket_address(link.addr),
                       push_error_text(result));
        }
    }
    return queued;
}

}  // namespace quorl::network
