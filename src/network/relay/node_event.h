#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "data/scrambled_message.h"
#include "network/relay/intake_budget.h"
#include "network/relay/intake_outcome.h"
#include "network/links/peer_table.h"
#include "util/oneshot.h"

namespace quorl::network {

// Events for the node's one packet intake task.
struct ScrambledReceived {
    ScrambledReceived(data::ScrambledMessage p, std::uint64_t origin, IntakeTicket t,
                      IntakeSource s = IntakeSource::Peer,
                      std::optional<OneShotSender<IntakeResult>> r = std::nullopt)
        : packet(std::move(p)), origin_link(origin), ticket(std::move(t)), source(s), reply(std::move(r)) {}

    data::ScrambledMessage packet;
    std::uint64_t origin_link = 0;  // the link it came over; relays skip it (0: no link)
    IntakeTicket ticket;            // held until the intake task is done with the packet
    IntakeSource source = IntakeSource::Peer;
    // Answered once the packet is rejected, or after the commit that stored or found it.
    std::optional<OneShotSender<IntakeResult>> reply;
    // The earliest time (Unix seconds, at most this node's now) a peer reported for it.
    std::optional<std::int64_t> first_seen;
};
struct PeerConnected {
    SocketAddress addr;
};
struct PeerDisconnected {
    SocketAddress addr;
};

using NodeEvent = std::variant<ScrambledReceived, PeerConnected, PeerDisconnected>;

}  // namespace quorl::network
