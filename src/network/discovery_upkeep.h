#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "network/discovery.h"
#include "network/peer_table.h"

namespace quorl::network {

struct UpkeepSettings {
    // How often a node looks at its number of outgoing links.
    std::chrono::milliseconds check_every{std::chrono::seconds(5)};
    // The wait after a round that found no new peer, doubled each such round up to the maximum.
    std::chrono::milliseconds first_backoff{std::chrono::seconds(5)};
    std::chrono::milliseconds max_backoff{std::chrono::minutes(5)};
    // This node's own peer port: an address on a loopback interface with it is this node.
    std::uint16_t own_port = 0;
};

// The addresses a node always knows: its seed list and its bootstrap address.
using AddressSource = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>()>;

// Keeps a node linked: while it has fewer than the client's max_client_peers outgoing links,
// runs discovery again over its fixed addresses and the peers its remaining links list, and
// starts links to the fastest addresses it is not linked to in either direction, with a
// backoff while nothing new turns up. Runs for the life of the node.
boost::asio::awaitable<void> keep_links(std::shared_ptr<PeerClient> client, std::shared_ptr<PeerTable> table,
                                        AddressSource fixed, UpkeepSettings settings = {});

}  // namespace quorl::network
