#pragma once

#include <string>
#include <variant>
#include <vector>

#include "network/links/peer_table.h"
#include "util/oneshot.h"

namespace quorl::network {

// Commands to the node server's command task.
struct SetOnionAddress {
    std::string address;  // remembered and announced to every connected peer
};
struct GetPeers {
    OneShotSender<std::vector<PeerEntry>> reply;  // a copy of every entry, onion addresses included
};
struct Shutdown {};  // ends the command task only

// Packets do not pass here: every source hands them to the packet intake directly.
using NodeCommand = std::variant<SetOnionAddress, GetPeers, Shutdown>;

}  // namespace quorl::network
