#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/bodies.h"

namespace quorl::tor {
class TorProcess;
}

namespace quorl::api {

// A request's stream must be open within this: a node that went away is then given up after one
// short attempt, while a large answer may still take the rest of kTorRequestTimeout.
inline constexpr std::chrono::seconds kTorConnectTimeout{20};

// A bootstrapped Tor client shared by every request of a client role, plus the list of known
// peers that the Tor client task keeps (written by Discover, read by Sync and Submit).
struct TorClient {
    std::shared_ptr<tor::TorProcess> tor;  // null when requests go to a SOCKS socket we do not own
    std::string socks_path;           // unix socket of the SOCKS5 listener
    // How long a request may take to open its stream (kTorConnectTimeout; tests shorten it).
    std::chrono::steady_clock::duration connect_timeout = kTorConnectTimeout;

    mutable std::shared_mutex known_peers_mutex;  // held only for in-memory copies
    std::vector<TorPeerInfo> known_peers;
};

using TorClientHandle = std::shared_ptr<TorClient>;

// Starts and bootstraps a tor with its state in "{dir}/tor_state" and its cache in
// "{dir}/tor_cache" (the text is used as given) and logs "Tor client initialized".
// Throws quorl::Error with tor's reason when tor cannot start or bootstrap.
boost::asio::awaitable<TorClientHandle> init_tor_client(std::string dir);

// A handle whose requests go through an existing SOCKS5 unix socket (tests, fake proxies).
TorClientHandle tor_client_for_socks(std::string socks_path);

}  // namespace quorl::api
