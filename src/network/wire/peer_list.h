#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <random>
#include <vector>

namespace quorl::network {

// Bytes of {"Client":{"PeerList":[]}}, the envelope of an empty list.
inline constexpr std::size_t kEmptyPeerListBytes = 26;

// What a PeerList answer carries: all of `addresses` when their encoding fits in one frame,
// otherwise a random subset that does, so that every requester can read it. The order is
// random either way.
std::vector<boost::asio::ip::tcp::endpoint> peer_list_for_frame(std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                                                std::mt19937_64& random);

}  // namespace quorl::network
