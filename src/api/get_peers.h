#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/bodies.h"
#include "api/tor_client.h"

namespace quorl::api {

// GET /peers from the onion `host` and parse the PeerListResponse; returns its peers.
// Errors are those of http_get, or the JSON reader's.
// A `deadline`, when given, ends the request earlier than its own limits would.
boost::asio::awaitable<std::vector<TorPeerInfo>> get_peers(
    TorClientHandle client, std::string host, std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace quorl::api
