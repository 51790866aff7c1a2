#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data/database.h"
#include "network/peers/address_book.h"
#include "network/peers/address_intake.h"
#include "network/relay/node_event.h"
#include "network/links/outgoing_queue.h"
#include "network/links/peer_table.h"
#include "network/wire/compact_message.h"
#include "util/queue.h"
#include "util/task_set.h"

namespace quorl::network {

class SeenSeeds;
class FetchTable;

// The node's current onion address, set by SetOnionAddress, read by links that announce it.
class OnionAddressSlot {
public:
    void set(std::string address) {
        std::lock_guard lock(mutex_);
        address_ = std::move(address);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return address_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> address_;
};

// How long a link may stay quiet. A link that works answers a Ping (every peer does); one that
// stalls in the middle of a frame or says nothing at all only holds a slot.
struct LinkTimeouts {
    // A frame body must arrive within this once its length has come.
    std::chrono::milliseconds frame_body{std::chrono::seconds(30)};
    // A link that has said nothing for this long is sent a Ping ...
    std::chrono::milliseconds idle_ping_after{std::chrono::minutes(2)};
    // ... and closed when nothing at all comes within this after it.
    std::chrono::milliseconds ping_answer_within{std::chrono::seconds(30)};
};

// What every link of one node shares, accepted and outgoing alike.
struct LinkContext {
    std::shared_ptr<PeerTable> peers;
    QueueSender<NodeEvent> events;  // to the one intake task, which checks every packet
    std::shared_ptr<data::Database> database;  // the node's, for answering sync requests
    std::shared_ptr<OnionAddressSlot> onion_address;
    std::size_t queue_cap_bytes = kMaxOutgoingQueueBytes;
    LinkTimeouts timeouts;
    // Every link task of the node, accepted and outgoing: stopping the node cancels them.
    std::shared_ptr<TaskSet> links;
    // When set, fed with what links learn: PeerLists asked for (and a few unasked ones) and
    // the first listening address each link announces.
    std::shared_ptr<AddressBook> address_book;
    // Where the node listens: never taken in from a list; decides which sources may name local
    // addresses. Empty: loopback sources may.
    std::shared_ptr<OwnAddress> own_address;
    // What this node announces first on every link (with its per-process nonce). Null: the
    // described protocol only, nothing announced, nothing negotiated.
    std::shared_ptr<const wire::Features> features;
    // Called once a link turned out to lead back to this node (the peer announced this node's
    // own nonce); the link then ends with LinkEndReason::SelfLink. An outgoing link's remote is
    // an address of this node that the address book should forget.
    std::function<void(const SocketAddress& remote, LinkKind kind)> on_self_link;
    // The node's filter of seeds it holds, and its fetches in flight (announce-then-fetch).
    std::shared_ptr<SeenSeeds> seen;
    std::shared_ptr<FetchTable> fetches;
    // The node's retention: a packet a peer reports as first seen longer ago is refused, so
    // what this node deleted for age does not come back. Zero: no packet is too old.
    std::chrono::seconds retention{0};
};

}  // namespace quorl::network
