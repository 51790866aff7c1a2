#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/links/slot_limiter.h"
#include "network/links/link_context.h"
#include "network/wire/features.h"
#include "network/links/node_command.h"
#include "network/relay/node_event.h"
#include "network/tls/tls_identity.h"
#include "util/queue.h"
#include "util/task_set.h"

namespace quorl::network {

// A server-side TLS handshake that takes longer is dropped: a peer on any working line
// finishes within a few round trips.
inline constexpr std::chrono::seconds kServerHandshakeTimeout{10};
// Accepted connections in their TLS handshake at once. When they are all taken, the oldest
// pending handshake of the network group holding the most gives way to the newcomer.
inline constexpr std::size_t kMaxConcurrentHandshakes = 64;
// ... from one network group (IPv4 /16, IPv6 /32): a few hosts cannot hold them all ...
inline constexpr std::size_t kMaxHandshakesPerGroup = 16;
// ... and from one host (an IPv4 address, an IPv6 /64); both are checked first, and refuse.
inline constexpr std::size_t kMaxHandshakesPerAddress = 4;

struct NodeSettings {
    std::uint16_t port = 7337;
    std::size_t max_peers = 100;
    // Where to listen; every IPv4 interface unless a test narrows it to loopback.
    std::string listen_address = "0.0.0.0";
    // Bytes a link may have queued before its peer is disconnected.
    std::size_t queue_cap_bytes = kMaxOutgoingQueueBytes;
    // The node's database, opened by the role; required.
    std::shared_ptr<data::Database> database;
    std::chrono::milliseconds handshake_timeout = kServerHandshakeTimeout;
    // Silent and stalled links are closed after these (shortened by tests).
    LinkTimeouts link_timeouts;
    std::size_t max_handshakes = kMaxConcurrentHandshakes;
    std::size_t max_handshakes_per_group = kMaxHandshakesPerGroup;
    std::size_t max_handshakes_per_address = kMaxHandshakesPerAddress;
    // When set, links feed it with the addresses they learn (see LinkContext).
    std::shared_ptr<AddressBook> address_book;
    // When set, every accepted link is offered the seeds stored within this window right after
    // it is registered (catch-up); the node start-up sets kCatchUpWindow.
    std::optional<std::chrono::seconds> offer_inventory_window;
    // Called once with "ADDRESS:PORT" when the listener is bound (the node start-up prints it).
    std::function<void(const std::string&)> on_listening;
    // The features this node announces on every link, with a random nonce of this node. None:
    // the described protocol only (nothing announced, nothing negotiated).
    std::optional<std::vector<std::string>> features = wire::supported_feature_names();
    // Packets reported as first seen longer ago are refused (see LinkContext::retention).
    std::chrono::seconds retention{0};
    // Called when a link turns out to lead back to this node (see LinkContext::on_self_link).
    std::function<void(const SocketAddress& remote, LinkKind kind)> on_self_link;
};

// The accepting side of the peer network: listener, peer table, per-link tasks, the packet
// intake task and the command task.
class NodeServer {
public:
    // Builds the TLS server configuration from `identity` (throws its error) and both queues.
    NodeServer(NodeSettings settings, const TlsIdentity& identity);

    // Starts the intake and command tasks, binds and accepts forever. Throws
    // Error::text("Node already started") on a second call, or the bind error.
    boost::asio::awaitable<void> run();

    // Closes the listener so that run() returns and cancels every link, accepted and outgoing;
    // the intake and command tasks end once the links' handles onto them are gone. For tests
    // and tools: a node never stops.
    void stop();

    // A handle onto the command queue.
    QueueSender<NodeCommand> command_sender() const { return commands_; }

    // A handle onto the packet intake (see submit_to_intake); packets wait there until run()
    // has started the intake task.
    QueueSender<NodeEvent> intake() const { return events_; }

    // What an outgoing link needs to run the same handling and reach the same intake task.
    LinkContext link_context() const;

    std::shared_ptr<PeerTable> peers() const { return peers_; }

    // The bound port once listening (useful with port 0), otherwise 0.
    std::uint16_t listening_port() const { return listening_port_.load(); }

private:
    boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                             boost::asio::any_io_executor executor);

    NodeSettings settings_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::shared_ptr<PeerTable> peers_ = std::make_shared<PeerTable>();
    std::shared_ptr<OnionAddressSlot> onion_address_ = std::make_shared<OnionAddressSlot>();
    std::shared_ptr<OwnAddress> own_address_;
    // Accepted links, counted from the end of their TLS handshake to the link's end; and
    // handshakes in progress.
    std::shared_ptr<SlotLimiter> peer_slots_;
    std::shared_ptr<SlotLimiter> handshakes_;
    std::shared_ptr<const wire::Features> features_;  // null when the node announces nothing
    std::shared_ptr<SeenSeeds> seen_;
    std::shared_ptr<FetchTable> fetches_;
    std::shared_ptr<TaskSet> links_ = TaskSet::make();
    std::uint8_t min_pow_bits_;

    QueueSender<NodeEvent> events_;
    QueueSender<NodeCommand> commands_;
    std::mutex receivers_mutex_;
    std::optional<QueueReceiver<NodeEvent>> event_receiver_;
    std::optional<QueueReceiver<NodeCommand>> command_receiver_;

    std::atomic<std::uint16_t> listening_port_{0};
    std::mutex acceptor_mutex_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    bool stopping_ = false;
};

}  // namespace quorl::network
