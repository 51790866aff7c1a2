#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "network/links/link_context.h"
#include "network/peers/outgoing_links.h"

namespace quorl::network {

// What every persistent link of a node needs.
struct PersistentLinkSettings {
    std::shared_ptr<boost::asio::ssl::context> tls;  // client side
    std::uint16_t listening_port = 0;                // announced to the peer
    LinkContext context;                             // the node's links, intake and database
    // When set, every dial is registered there from its start to its end (and a second dial
    // to an address already dialling or linked is not started).
    std::shared_ptr<OutgoingLinks> outgoing = nullptr;
    // A block-relay link announces no listening port and exchanges no addresses (LinkOptions).
    OutgoingKind kind = OutgoingKind::FullRelay;
};

// An outgoing TCP connect that takes longer is given up.
inline constexpr std::chrono::seconds kOutgoingConnectTimeout{10};

// One outgoing link, run to its end: connects (within kOutgoingConnectTimeout), announces the listening port
// (not on a block-relay link), pings, announces the onion address when known, offers recent seeds, then runs the same
// message handling as an accepted link. Normal ends ("closed", oversized frame) return;
// failures throw. There is no reconnection.
boost::asio::awaitable<void> persistent_connection(boost::asio::ip::tcp::endpoint address,
                                                   PersistentLinkSettings settings);

// Starts persistent_connection on a strand of `executor` as a task of the node's link set
// (settings.context.links, required), logging "Lost persistent connection to {}: {}" when it
// fails other than by the node's stop. False when settings.outgoing already has a dial or link
// to the address, or the node is stopping: nothing is started.
bool spawn_persistent_connection(boost::asio::any_io_executor executor,
                                 boost::asio::ip::tcp::endpoint address,
                                 PersistentLinkSettings settings);

}  // namespace quorl::network
