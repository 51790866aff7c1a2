/*
 * Plain value types for the peer protocol, nested in two variants: a NetworkMessage holds either a
 * Client, which wraps one ClientMessage alternative, or a Scrambled, which carries its packet
 * directly. The same data::ScrambledMessage can thus travel inside Client or in the outer
 * Scrambled, and the two forms never compare equal. The defaulted comparisons let whole messages
 * be compared by value.
 */
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "data/bytes.h"
#include "data/scrambled_message.h"

// The messages nodes exchange over peer links, one per frame, as compact JSON in the
// external-tag form ({"Client":"Ping"}, {"Scrambled":{...}}).
namespace quorl::network::wire {

using SocketAddress = boost::asio::ip::tcp::endpoint;

struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct RequestPeers {
    bool operator==(const RequestPeers&) const = default;
};
struct PeerList {
    std::vector<SocketAddress> peers;
    bool operator==(const PeerList&) const = default;
};
// Shares its name with the packet type it wraps, so the member's type needs the data:: qualifier;
// unqualified, the name would mean this struct.
struct ScrambledMessage {
    data::ScrambledMessage packet;
    bool operator==(const ScrambledMessage&) const = default;
};
struct AnnounceListeningPort {
    std::uint16_t port = 0;
    bool operator==(const AnnounceListeningPort&) const = default;
};
struct AnnounceOnionAddress {
    std::string address;
    bool operator==(const AnnounceOnionAddress&) const = default;
};
// Nothing here ties batch_size to the number of seeds; whoever fills the struct sets both.
struct SyncInventory {
    std::vector<data::Bytes32> packet_seeds;
    std::uint32_t batch_size = 0;
    bool operator==(const SyncInventory&) const = default;
};
struct SyncRequest {
    std::vector<data::Bytes32> missing_seeds;
    std::uint32_t batch_size = 0;
    bool operator==(const SyncRequest&) const = default;
};
struct SyncResponse {
    // A default-constructed response carries no messages and announces no further batch.
    std::vector<data::ScrambledMessage> scrambled_messages;
    bool more_batches = false;
    bool operator==(const SyncResponse&) const = default;
};

// Declaration order is the variant order of the protocol.
using ClientMessage = std::variant<Ping, Pong, RequestPeers, PeerList, ScrambledMessage,
                                   AnnounceListeningPort, AnnounceOnionAddress, SyncInventory,
                                   SyncRequest, SyncResponse>;

struct Client {
    ClientMessage message;
    bool operator==(const Client&) const = default;
};
struct Scrambled {
    data::ScrambledMessage packet;
    bool operator==(const Scrambled&) const = default;
};

using NetworkMessage = std::variant<Client, Scrambled>;

}  // namespace quorl::network::wire
