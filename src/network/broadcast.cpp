/*
 * Fans a batch of relays out to the links of the peer table, leaving out for each link the frames
 * that came in over it. A failed push is logged and the next link still gets its frames.
 */
#include "network/broadcast.h"

#include <vector>

#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

// Counts frames, not links: three relays over two links, one of them received over the first link,
// give 2 + 3 = 5.
std::size_t broadcast(std::span<const Relay> relays, const PeerTable& peers) {
    if (relays.empty()) return 0;
    std::size_t queued = 0;
    std::vector<OutgoingFrame> frames;
    frames.reserve(relays.size());
    for (const auto& link : peers.links()) {
        frames.clear();
        for (const auto& relay : relays) {
            if (relay.origin_link == kNoLink || relay.origin_link != link.link_id) frames.push_back(relay.frame);
        }
        // Happens when the whole batch came in over this link.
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
