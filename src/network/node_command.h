#pragma once

#include <string>
#include <variant>
#include <vector>

#include "data/scrambled_message.h"
#include "network/peer_table.h"
#include "util/oneshot.h"

namespace quorl::network {

// Commands to the node server's command task.
struct SetOnionAddress {
    std::string address;  // remembered and announced to every connected peer
};
struct GetPeers {
    OneShotSender<std::vector<PeerEntry>> reply;  // a copy of every entry, onion addresses included
};
struct BroadcastScrambled {
    data::ScrambledMessage packet;  // relayed to every link without a check or a store
};
struct Shutdown {};  // ends the command task only

using NodeCommand = std::variant<SetOnionAddress, GetPeers, BroadcastScrambled, Shutdown>;

}  // namespace quorl::network
