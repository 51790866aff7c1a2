/*
 * Reads and replaces the client's list of known peers under its shared mutex, so many readers can
 * copy addresses out at once while a replacement excludes them.
 */
#include "client/known_peers.h"

#include <mutex>
#include <shared_mutex>

namespace quorl::client {

std::vector<std::string> known_onions(const api::TorClient& client) {
    std::vector<std::string> onions;
    std::shared_lock lock(client.known_peers_mutex);
    for (const auto& peer : client.known_peers)
        if (peer.onion_address) onions.push_back(*peer.onion_address);
    return onions;
}

void replace_known_peers(api::TorClient& client, const std::vector<std::string>& onions) {
    std::vector<api::TorPeerInfo> known;
    known.reserve(onions.size());
    for (const auto& onion : onions) known.push_back(api::TorPeerInfo{"", std::nullopt, onion});
    // Locked only after the new list is built, so readers are not held up by its allocations.
    std::unique_lock lock(client.known_peers_mutex);
    client.known_peers = std::move(known);
}

}  // namespace quorl::client
