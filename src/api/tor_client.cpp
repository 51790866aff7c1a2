/*
 * Makes the shared client handle in two ways: one starts a tor of its own and takes the SOCKS path
 * from it, the other wraps a path the caller supplies and leaves `tor` null.
 */
#include "api/tor_client.h"

#include "tor/tor_process.h"
#include "util/log.h"

namespace quorl::api {

boost::asio::awaitable<TorClientHandle> init_tor_client(std::string dir) {
    tor::TorConfig config;
    config.data_directory = dir + "/tor_state";
    config.cache_directory = dir + "/tor_cache";
    config.log_target = log::kTorClient;
    config.onion_traffic_only = true;  // a client only ever talks to nodes' onion services
    auto tor = co_await tor::TorProcess::start(std::move(config));
    auto client = std::make_shared<TorClient>();
    // Read first: the move below leaves the local `tor` empty.
    client->socks_path = tor->socks_path();
    client->tor = std::move(tor);
    log::target(log::kTorClient).info("Tor client initialized");
    co_return client;
}

TorClientHandle tor_client_for_socks(std::string socks_path) {
    auto client = std::make_shared<TorClient>();
    client->socks_path = std::move(socks_path);
    return client;
}

}  // namespace quorl::api
