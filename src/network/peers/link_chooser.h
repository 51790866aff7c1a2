#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <vector>

namespace quorl::network {

// The one rule for choosing outgoing links, at start-up and in upkeep alike. Of `candidates`,
// in order of preference, the ones to dial so that `running` (dials and links already going)
// plus the picks come to at most `wanted`: never a host (IP address, any port) that runs or is
// picked already, and a network group in use only once no candidate of an unused group is left.
std::vector<boost::asio::ip::tcp::endpoint> choose_links(const std::vector<boost::asio::ip::tcp::endpoint>& candidates,
                                                         const std::vector<boost::asio::ip::tcp::endpoint>& running,
                                                         std::size_t wanted);

}  // namespace quorl::network
