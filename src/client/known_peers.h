#pragma once

#include <string>
#include <vector>

#include "api/tor_client.h"

namespace quorl::client {

// The onion addresses of the known peers that have one, in list order (under the read lock).
std::vector<std::string> known_onions(const api::TorClient& client);

// Replaces the known peers as a whole by one entry per address (under the write lock).
void replace_known_peers(api::TorClient& client, const std::vector<std::string>& onions);

}  // namespace quorl::client
