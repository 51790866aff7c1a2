#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/bodies.h"
#include "data/database.h"
#include "data/scrambled_message.h"
#include "network/relay/intake_outcome.h"

namespace quorl::api {

// What the routes need from the node. Without a database or an intake the POST routes fail
// with "Database not initialized"; without a peer provider /peers lists nobody.
struct ApiHandlers {
    // The node's database, which /sync reads.
    std::shared_ptr<data::Database> database;
    // The node's packet intake, which checks, stores and relays what /submit receives.
    std::function<boost::asio::awaitable<network::IntakeResult>(data::ScrambledMessage)> submit;
    // The onion addresses of connected peers, listed by /peers.
    std::function<boost::asio::awaitable<std::vector<TorPeerInfo>>()> peers;
    // The node's clock in Unix seconds (null: the system clock), the one that stamps
    // received_at: /sync judges a reader's window by it.
    std::function<std::int64_t()> now;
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
