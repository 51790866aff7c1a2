#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace quorl::network {

// The network an address belongs to, for spreading links and book entries: an IPv4 /16
// (loopback included: 127.0.x.y is one group), an IPv6 /32; an IPv4-mapped IPv6 address counts
// as its IPv4 address. Equal texts mean the same group.
std::string network_group(const boost::asio::ip::address& address);

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10),
// unspecified or multicast: an address that only means something near the node that sent it.
bool is_local_address(const boost::asio::ip::address& address);

// Whether `listed`, named in a peer list that `source` sent, may be dialled: a peer on a public
// address cannot send us to loopback, private or link-local ranges (a peer on such a range can,
// so that local networks and tests work). Port 0, unspecified and multicast addresses never.
bool may_dial_listed(const boost::asio::ip::tcp::endpoint& source, const boost::asio::ip::tcp::endpoint& listed);

}  // namespace quorl::network
