#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "network/peers/address_book.h"
#include "network/peers/address_intake.h"
#include "network/peers/outgoing_links.h"

namespace quorl::network {

// A peer found by discovery.
struct KnownPeer {
    boost::asio::ip::tcp::endpoint addr;
    std::chrono::nanoseconds latency{};  // TCP connect plus TLS handshake, measured here
    std::chrono::system_clock::time_point last_seen;
};

// Deadlines of the connecting side.
inline constexpr std::chrono::seconds kLatencyStepLimit{5};
inline constexpr std::chrono::seconds kPeerRequestStepLimit{10};
// Latency measurements running at once; a longer list is measured in batches of this size.
inline constexpr std::size_t kMaxConcurrentMeasurements = 64;
// Frames a peer may send before its PeerList; one more fails the request.
inline constexpr std::size_t kMaxFramesBeforePeerList = 64;
// Seeds asked for their peers, fastest first.
inline constexpr std::size_t kMaxSeedsAsked = 5;

// The connecting side of the peer network: measures seeds, asks the fastest for their peers,
// and opens persistent links to the fastest few.
class PeerClient {
public:
    // Starts one persistent link of a kind to an address as a task of its own; nothing waits
    // for it.
    using LinkStarter = std::function<void(boost::asio::ip::tcp::endpoint, OutgoingKind)>;

    PeerClient(std::uint64_t max_client_peers, std::uint16_t listening_port,
               std::shared_ptr<boost::asio::ssl::context> tls, LinkStarter start_link);

    // Time to open TCP and complete the TLS handshake, each step within 5 s. Throws on failure.
    boost::asio::awaitable<std::chrono::nanoseconds> measure_latency(
        boost::asio::ip::tcp::endpoint address);

    // A feeler: connects, sends a Ping and waits for its Pong (each step within its limit),
    // without keeping the link. The book, when set, takes the address as good on the Pong and
    // as failed otherwise. Never throws for the peer's behaviour.
    boost::asio::awaitable<void> probe(boost::asio::ip::tcp::endpoint address);

    // Asks a node for its peer list (10 s per step; the answer within 10 s of the request).
    // Frames before the PeerList are skipped. Throws "Unexpected response from peer" when other
    // frames came but no PeerList, or the I/O error. Only the entries that may be dialled are
    // returned (a node on a public address cannot send us to local ranges); the address book,
    // when set, records them as heard of from `address`.
    boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> request_peers(
        boost::asio::ip::tcp::endpoint address);

    // Measures the seeds, asks the fastest for peers, measures newcomers, replaces the peer map
    // and starts persistent links to the fastest `max_client_peers` as choose_links allows: one
    // per host, one per network group first (full-relay dials already running count against that
    // number; block-relay ones only take their host and group).
    // Single failures are logged.
    // When seeds were given and none of them could be measured, discovery fails with the first
    // seed's error, so that a caller can tell an unreachable network from an empty one.
    boost::asio::awaitable<void> discover_and_connect(
        std::vector<boost::asio::ip::tcp::endpoint> seeds);

    // Measures the addresses, kMaxConcurrentMeasurements at a time; failures are logged and
    // left out, the first one kept in `first_failure` when given. In the given order.
    boost::asio::awaitable<std::vector<KnownPeer>> measure_all(std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                                               std::exception_ptr* first_failure = nullptr);

    // Logs "Establishing persistent connection to {}" and starts a persistent link.
    void connect(boost::asio::ip::tcp::endpoint address, OutgoingKind kind = OutgoingKind::FullRelay);

    std::uint64_t max_client_peers() const { return max_client_peers_; }

    // The peers of the last discovery, fastest first.
    std::vector<KnownPeer> peers() const;

    std::uint16_t listening_port() const { return listening_port_; }

    // Where discovery records what it learns (seeds, lists, measurements); optional.
    void set_address_book(std::shared_ptr<AddressBook> book) { book_ = std::move(book); }
    const std::shared_ptr<AddressBook>& address_book() const { return book_; }
    // Where this node listens, for the address intake; optional.
    void set_own_address(std::shared_ptr<OwnAddress> own) { own_ = std::move(own); }
    const std::shared_ptr<OwnAddress>& own_address() const { return own_; }
    // The node's outgoing dials and links, counted against max_client_peers; optional.
    void set_outgoing(std::shared_ptr<OutgoingLinks> outgoing) { outgoing_ = std::move(outgoing); }
    const std::shared_ptr<OutgoingLinks>& outgoing() const { return outgoing_; }
    const std::shared_ptr<boost::asio::ssl::context>& tls() const { return tls_; }

private:
    std::uint64_t max_client_peers_;
    std::uint16_t listening_port_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    LinkStarter start_link_;
    std::shared_ptr<AddressBook> book_;
    std::shared_ptr<OwnAddress> own_;
    std::shared_ptr<OutgoingLinks> outgoing_;

    mutable std::shared_mutex peers_mutex_;
    std::vector<KnownPeer> peers_;
};

}  // namespace quorl::network
