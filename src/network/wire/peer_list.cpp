/*
 * Cuts a shuffled address list to the longest prefix whose JSON text stays within the frame body
 * limit.
 */
#include "network/wire/peer_list.h"

#include <algorithm>
#include <set>

#include "network/wire/frame.h"
#include "network/peers/network_group.h"
#include "util/socket_address.h"

namespace quorl::network {

std::vector<boost::asio::ip::tcp::endpoint> peer_list_for_frame(std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                                                std::mt19937_64& random) {
    std::shuffle(addresses.begin(), addresses.end(), random);
    std::size_t bytes = kEmptyPeerListBytes;
    std::size_t fit = 0;
    for (const auto& address : addresses) {
        // The quoted text, and a comma before every entry but the first.
        const std::size_t entry = format_socket_address(address).size() + 2 + (fit > 0 ? 1 : 0);
        // Stops at the first address that does not fit, even if a shorter one follows; exactly
        // 10000 bytes still fits.
        if (bytes + entry > kMaxFrameBytes) break;
        bytes += entry;
        ++fit;
    }
    addresses.resize(fit);
    return addresses;
}

}  // namespace quorl::network
