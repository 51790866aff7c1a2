#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace quorl::network {

// The network an address belongs to, for spreading links and book entries: an IPv4 /16
// (loopback included: 127.0.x.y is one group), an IPv6 /32; an IPv4-mapped IPv6 address counts
// as its IPv4 address. Equal texts mean the same group.
std::string network_group(const boost::asio::ip::address& address);

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10), link-local (169.254/16,
// fe80::/10), shared (100.64/10), 192.0.0/24, 198.18/15, unspecified or multicast, and NAT64 or
// 6to4 addresses with such an IPv4 address inside: an address that only means something near
// the node that sent it.
bool is_local_address(const boost::asio::ip::address& address);

// Loopback, IPv4-mapped loopback (::ffff:127.0.0.1) included.
bool is_loopback_address(const boost::asio::ip::address& address);

// An IPv4-mapped IPv6 address as its IPv4 address; anything else unchanged.
boost::asio::ip::address unmapped_address(const boost::asio::ip::address& address);

// Which sources may name local addresses to this node.
enum class LocalTrust {
    None,      // nobody: the node listens on a public address
    Loopback,  // a peer on this machine may name loopback addresses (a node on every interface)
    Local,     // a peer on a local address may name local addresses (a node on a local address)
};
// The trust of a node listening on `listening`.
LocalTrust local_trust_for(const boost::asio::ip::address& listening);

// Whether `listed`, named by `source`, may be dialled: a public address always; a local one only
// as `trust` allows. Port 0, unspecified, multicast, 0/8 and 240/4 never.
bool may_dial_listed(const boost::asio::ip::tcp::endpoint& source, const boost::asio::ip::tcp::endpoint& listed,
                     LocalTrust trust);

}  // namespace quorl::network
