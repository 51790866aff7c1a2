#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/peers/address_book.h"

namespace quorl::network {

// An outgoing link that ends sooner than this after coming up counts as a failed attempt.
inline constexpr std::chrono::minutes kShortLinkLimit{1};
// Outgoing links that relay packets but exchange no addresses, beyond max_client_peers: a node
// that learns nothing about them cannot aim at them, and they are what the node dials first
// after a restart (the anchors).
inline constexpr std::size_t kBlockRelayLinks = 2;

// What an outgoing link carries: packets and addresses, or packets only.
enum class OutgoingKind { FullRelay, BlockRelay };

// The node's outgoing links from the first dial to their end, so that dials in progress count
// against the link target and one address is never dialled twice at once. Tells the address
// book how each attempt went. Thread-safe.
class OutgoingLinks {
public:
    explicit OutgoingLinks(std::shared_ptr<AddressBook> book = nullptr) : book_(std::move(book)) {}

    // A dial to `addr` begins; false when a link to its host (IP address, any port) is already
    // dialling or up: two links to one host would give it a double share of this node's view.
    bool begin(const boost::asio::ip::tcp::endpoint& addr, OutgoingKind kind = OutgoingKind::FullRelay);
    // The dial completed its TLS handshake.
    void established(const boost::asio::ip::tcp::endpoint& addr);
    // The peer answered the link's Ping: it speaks the protocol, and the book takes it as good.
    void answered(const boost::asio::ip::tcp::endpoint& addr);
    // The link ended. One that never answered a Ping, or ended within kShortLinkLimit of coming
    // up, counts as a failed attempt: a TLS server that is no node, or a peer that takes a slot
    // and drops it, is not an address worth keeping.
    void ended(const boost::asio::ip::tcp::endpoint& addr);

    // Dials in progress and links up, of both kinds or of one.
    std::size_t count() const;
    std::size_t count(OutgoingKind kind) const;
    std::vector<boost::asio::ip::tcp::endpoint> addresses() const;
    std::vector<boost::asio::ip::tcp::endpoint> established_addresses(OutgoingKind kind) const;
    // The links to dial first at the next start: the block-relay links that are up. Full-relay
    // peers are not remembered: they were chosen partly from what peers told this node, and a
    // liar that got one would keep it across restarts.
    std::vector<boost::asio::ip::tcp::endpoint> anchors() const;
    // The network groups (network_group) of every dial and link.
    std::set<std::string> groups() const;

    const std::shared_ptr<AddressBook>& book() const { return book_; }

private:
    std::shared_ptr<AddressBook> book_;
    mutable std::mutex mutex_;
    struct State {
        OutgoingKind kind = OutgoingKind::FullRelay;
        bool up = false;
        bool answered = false;
        std::chrono::steady_clock::time_point up_since;
    };
    std::map<boost::asio::ip::tcp::endpoint, State> links_;
};

}  // namespace quorl::network
