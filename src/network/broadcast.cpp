#include "network/broadcast.h"

#include "network/wire_encode.h"
#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

std::size_t broadcast(const data::ScrambledMessage& packet, const PeerTable& peers,
                      std::uint64_t except_link) {
    auto frame = std::make_shared<const std::string>(wire::encode_frame(wire::Scrambled{packet}));
    std::size_t queued = 0;
    for (const auto& link : peers.links()) {
        if (except_link != kNoLink && link.link_id == except_link) continue;
        PushResult result = link.sender.push(frame);
        if (result == PushResult::Queued) {
            ++queued;
        } else {
            log::target(log::kNetworkServer)
                .error("Failed to send scrambled message to peer {}: {}",
                       format_socket_address(link.addr), push_error_text(result));
        }
    }
    return queued;
}

}  // namespace quorl::network
