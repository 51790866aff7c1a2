#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "data/scrambled_message.h"

namespace quorl::testing {

// Hands packets to the node listening on `host`:`port` over a TLS link of its own, as a peer
// relaying them would, in one write. Returns once the node has answered a Ping sent after them,
// so every packet has been read.
void inject_packets(std::uint16_t port, std::span<const data::ScrambledMessage> packets,
                    const std::string& host = "127.0.0.1");

}  // namespace quorl::testing
