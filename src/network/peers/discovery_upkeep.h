#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "network/peers/discovery.h"
#include "network/links/peer_table.h"

namespace quorl::network {

struct UpkeepSettings {
    // How often a node looks at its number of outgoing links.
    std::chrono::milliseconds check_every{std::chrono::seconds(5)};
    // The wait after a round that found nothing to dial, doubled each such round up to the maximum.
    std::chrono::milliseconds first_backoff{std::chrono::seconds(5)};
    std::chrono::milliseconds max_backoff{std::chrono::minutes(5)};
    // How often one random link, accepted or outgoing, is asked for its peers.
    std::chrono::milliseconds ask_every{std::chrono::minutes(2)};
    // How often a feeler tests one address of the book that was only heard of.
    std::chrono::milliseconds feeler_every{std::chrono::minutes(2)};
    // How often a changed address book is written (a changed set of outgoing peers at once).
    std::chrono::milliseconds save_every{std::chrono::minutes(1)};
    // This node's own peer port: an address on a loopback interface with it is this node.
    std::uint16_t own_port = 0;
    // Writes the address book; empty: it is not kept.
    std::function<boost::asio::awaitable<void>()> save_book;
};

// The addresses a node always knows: its seed list and its bootstrap address.
using AddressSource = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>()>;

// Keeps a node linked, for its life. While its full-relay outgoing links and dials number fewer
// than the client's max_client_peers, dials addresses drawn at random from the client's address
// book, each into a network group no other outgoing link uses while the book has one, and
// refills the book from the fixed addresses and its links' peer lists when it has nothing to
// offer (with a backoff while nothing turns up). Keeps kBlockRelayLinks block-relay links too,
// drawn from the tried table, and replaces a full-relay link that LinkRotation finds stale.
// Every ask_every it asks a random full-relay link for peers; every feeler_every it tests one
// address only heard of; it remembers the block-relay peers in the book as anchors and saves it.
// The client must have an address book and an outgoing-link registry.
boost::asio::awaitable<void> keep_links(std::shared_ptr<PeerClient> client, std::shared_ptr<PeerTable> table,
                                        AddressSource fixed, UpkeepSettings settings = {});

}  // namespace quorl::network
