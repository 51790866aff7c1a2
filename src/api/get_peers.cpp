/*
 * Fetches the peer list of one onion host and unpacks it from its JSON body.
 */
#include "api/get_peers.h"

#include "api/http_client.h"
#include "util/error.h"

namespace quorl::api {

boost::asio::awaitable<std::vector<TorPeerInfo>> get_peers(
    TorClientHandle client, std::string host, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto body = co_await http_get(std::move(client), std::move(host), "/peers", deadline);
    auto parsed = peer_list_response_from_json(body);
    // The HTTP status was not looked at, so an error answer usually surfaces here.
    if (!parsed) throw Error::system(parsed.error());
    co_return std::move(parsed->peers);
}

}  // namespace quorl::api
