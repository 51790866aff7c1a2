#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/tor_client.h"

namespace quorl::client {

struct DiscoverOptions {
    // The whole discovery ends by then: a request under way is cut off and the addresses not
    // asked yet are left (a line says how many).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Told a line for each address just before it is asked ("Asking {} for peers"), and one when
    // the deadline leaves addresses unasked.
    std::function<void(const std::string& line)> progress;
};

// The canonical forms of the well-formed onion addresses among `addresses` (api::
// canonical_onion_address), in order. The others are dropped with one WARN line naming them,
// made inert ("Dropped {} addresses from {} that are not onion addresses: {}").
std::vector<std::string> onion_addresses_only(const std::vector<std::string_view>& addresses,
                                              std::string_view source);

// Pings nodes over Tor, starting from `start` (the last address first), and follows their peer
// lists, the last queued address first. Visits each address once and at most kMaxDiscoverVisits
// addresses; an address whose ping could not even open a stream is not asked for peers (that
// would cost a second attempt at a node that is gone). Returns the addresses that answered the
// ping, in the order they answered; the known peers are left alone. Throws a clock error when
// the wall clock goes backwards during a ping.
boost::asio::awaitable<std::vector<std::string>> discover_from(api::TorClientHandle client,
                                                               std::vector<std::string> start,
                                                               DiscoverOptions options = {});

// discover_from `address`, or else from the seed-node list, then replaces the client's known
// peers by the nodes that answered. Throws the seed list's error too.
boost::asio::awaitable<std::vector<std::string>> discover(api::TorClientHandle client,
                                                          std::optional<std::string> address,
                                                          DiscoverOptions options = {});

}  // namespace quorl::client
