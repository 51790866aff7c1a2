#pragma once

#include <cstdint>
#include <variant>

#include "data/scrambled_message.h"
#include "network/intake_budget.h"
#include "network/peer_table.h"

namespace quorl::network {

// Events for the node's one packet intake task.
struct ScrambledReceived {
    data::ScrambledMessage packet;
    std::uint64_t origin_link = 0;  // the link it came over; relays skip it
    IntakeTicket ticket;            // held until the intake task is done with the packet
};
struct PeerConnected {
    SocketAddress addr;
};
struct PeerDisconnected {
    SocketAddress addr;
};
struct BroadcastScrambledEvent {
    data::ScrambledMessage packet;
};

using NodeEvent = std::variant<ScrambledReceived, PeerConnected, PeerDisconnected, BroadcastScrambledEvent>;

}  // namespace quorl::network
