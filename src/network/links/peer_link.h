#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "network/links/link_context.h"
#include "network/links/peer_table.h"
#include "network/wire/wire_message.h"

namespace quorl::network {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Why a link ended: the side that ended first.
enum class LinkEndReason {
    PeerClosed,     // end of stream while reading a length
    ReadError,      // any other failure while reading a length
    BodyReadError,  // a failure while reading a body
    TooLarge,       // a length above the frame limit
    WriteError,     // a write failed
    QueueOverflow,  // the peer stopped reading and its queue passed the byte cap
    QueueClosed,    // the queue was closed from outside
    Silent,         // a body that did not follow its length in time, or no answer to a Ping
    SelfLink,       // the peer announced this node's own nonce: the link leads back here
};

struct LinkEnd {
    LinkEndReason reason = LinkEndReason::PeerClosed;
    std::string error;                   // the I/O error text, when there is one
    std::uint32_t announced_length = 0;  // for TooLarge
};

// Both sides of a new link offer the seeds they stored within this window (catch-up).
inline constexpr std::chrono::hours kCatchUpWindow{24};
// An outgoing link's TLS handshake must finish within this, like an accepted one's.
inline constexpr std::chrono::seconds kClientHandshakeTimeout{30};

struct LinkOptions {
    LinkKind kind = LinkKind::Accepted;
    // Also act on the two older unwrapped frame forms (accepting side).
    bool legacy_forms = true;
    // Log how the reading ended with the accepting side's texts; an owner that logs its own
    // texts from the returned LinkEnd turns this off.
    bool log_read_end = true;
    // Queued before anything else, e.g. the announcements of a connecting side.
    std::vector<wire::NetworkMessage> first_messages;
    // The node's Features frame was already written on the stream (a connecting side writes it
    // first); otherwise the link sends it once it is persistent.
    bool features_written = false;
    // When set, right after registering (and after first_messages), offer the seeds of the
    // packets stored within this window with SyncInventory frames (batch size 4), so that both
    // ends of a new link catch up.
    std::optional<std::chrono::seconds> offer_inventory_window;
    // How long the link's TCP and TLS set-up took, kept in its entry for eviction.
    std::chrono::nanoseconds latency{};
    // An outgoing link that carries packets only (the dialling node's own policy; the peer is
    // not told): it sends no RequestPeers, listening port or onion address, ignores the
    // addresses the peer names, answers a RequestPeers with an empty list, and is never named
    // to anyone.
    bool block_relay = false;
    // Called once, on the first Pong: the peer speaks the protocol.
    std::function<void()> on_first_pong;
};

// Runs one established peer link, accepted or outgoing, to its end:
//   registers a PeerEntry (its outgoing queue capped at context.queue_cap_bytes) and queues
//   PeerConnected; runs the reader (all message handling; received packets go to the intake
//   task tagged with this link) and the writer (drains the queue); when either ends, stops the
//   other; removes the entry and queues PeerDisconnected.
// The stream's executor must be a strand: reader and writer share the stream. Never throws for
// peer behaviour.
boost::asio::awaitable<LinkEnd> run_peer_link(std::shared_ptr<TlsStream> stream, SocketAddress remote,
                                              LinkContext context, LinkOptions options = {});

}  // namespace quorl::network
