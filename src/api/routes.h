#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/scrambled_message.h"
#include "api/bodies.h"
#include "api/packet_store.h"

namespace quorl::api {

// What the routes need from the node. Every member may be left empty: the store then is the
// process-wide database, nothing is told about new packets and the peer list is empty.
struct ApiHandlers {
    std::shared_ptr<PacketStore> store;
    // Called with each packet that /submit stored for the first time, so the node relays it.
    std::function<void(const data::ScrambledMessage&)> on_new_packet;
    // The onion addresses of connected peers, listed by /peers.
    std::function<boost::asio::awaitable<std::vector<TorPeerInfo>>()> peers;
};

// The complete 200 response of GET /peers for the given list.
std::string handle_peers_request(const std::vector<TorPeerInfo>& peers);

// The complete response to one request, by the routing table. `body` is everything after the
// head. Throws quorl::Error when the request gets no response (bad UTF-8 or JSON in a body,
// no database, a failed query).
boost::asio::awaitable<std::string> route_request(std::string_view method, std::string_view path,
                                                  std::span<const std::uint8_t> body,
                                                  const ApiHandlers& handlers);

}  // namespace quorl::api
