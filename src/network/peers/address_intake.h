#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "network/peers/address_book.h"
#include "network/peers/network_group.h"

namespace quorl::network {

// Where this node listens: lists that name it are not taken in, and local addresses are trusted
// only as its listening address allows (local_trust_for).
struct OwnAddress {
    OwnAddress(boost::asio::ip::address listening, std::uint16_t port) : listening(listening), port(port) {}
    const boost::asio::ip::address listening;  // unspecified: every interface
    std::atomic<std::uint16_t> port;           // set to the bound port once listening

    // Remembers an address that a link showed to lead back to this node (a public or LAN
    // address the node cannot know from its listening address alone). At most kMaxSelfAddresses.
    void add_self(const boost::asio::ip::tcp::endpoint& address);
    bool is_known_self(const boost::asio::ip::tcp::endpoint& address) const;

private:
    static constexpr std::size_t kMaxSelfAddresses = 16;
    mutable std::mutex mutex_;
    std::vector<boost::asio::ip::tcp::endpoint> self_;
};

// Whether `address` is this node: its port on the address it listens on or the unspecified one,
// and on any loopback address (IPv4-mapped too) when it listens on every interface.
bool is_own_address(const OwnAddress& own, const boost::asio::ip::tcp::endpoint& address);

// The address a dial to `to` leaves from: the node's listening address when it listens on one
// address of `to`'s family and that address can reach `to` (a loopback address reaches only
// loopback), so that the peer sees the host it can dial back. Nothing: the kernel's choice.
std::optional<boost::asio::ip::address> dial_source(const OwnAddress* own, const boost::asio::ip::tcp::endpoint& to);

// The one place where addresses that peers name enter the node: from a PeerList, an
// AnnounceListeningPort or a discovery request. Keeps those that may be dialled (may_dial_listed
// under `own`'s trust; without `own`, loopback is trusted), that are not this node, and the
// first of each host (IP address) only, and records them in `book` (when given) as heard of from `source`. Returns them.
std::vector<boost::asio::ip::tcp::endpoint> take_in_addresses(AddressBook* book,
                                                              const boost::asio::ip::tcp::endpoint& source,
                                                              const std::vector<boost::asio::ip::tcp::endpoint>& listed,
                                                              const OwnAddress* own);

}  // namespace quorl::network
