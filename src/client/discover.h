#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/tor_client.h"

namespace quorl::client {

// Pings nodes over Tor, starting from `address` or else from the seed-node list, and follows
// their peer lists, the last queued address first. Visits each address once and at most
// kMaxDiscoverVisits addresses. Replaces the client's known peers by the nodes that answered
// the ping and returns their addresses. Throws the seed list's error, or a clock error when
// the wall clock goes backwards during a ping.
boost::asio::awaitable<std::vector<std::string>> discover(api::TorClientHandle client,
                                                          std::optional<std::string> address);

}  // namespace quorl::client
