#include "network/links/server_log.h"
#include "network/links/peer_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <atomic>
#include <chrono>
#include <random>
#include <set>

#include "data/packet_work.h"
#include "data/seed_queries.h"
#include "network/wire/frame.h"
#include "network/wire/frame_buffer.h"
#include "network/relay/intake_budget.h"
#include "network/peers/network_group.h"
#include "network/links/outgoing_queue.h"
#include "network/wire/peer_list.h"
#include "network/peers/address_intake.h"
#include "network/sync/sync_session.h"
#include "network/relay/fetch_session.h"
#include "network/relay/fetch_table.h"
#include "network/relay/link_relay.h"
#include "network/sync/reconcile.h"
#include "network/sync/sync_inventory.h"
#include "network/wire/compact_codec.h"
#include "network/wire/features.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "util/await_on.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/scope_exit.h"
#include "util/socket_address.h"
#include "util/unix_time.h"

namespace quorl::network {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> next_link_id{1};

// Picks the subset of a PeerList that does not fit one frame; not a secret.
std::mt19937_64& peer_list_random() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return random;
}

// Bytes the reader asks the stream for at once: a TLS record, which holds several packets.
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// A link's peer is answered one peer list per this interval, and one list it sends unasked is
// taken in per this interval: address traffic stays small whatever a peer sends.
constexpr std::chrono::seconds kPeerListInterval{60};
// Pause between two reconciliation rounds of a link, drawn at random in this range.
constexpr std::chrono::milliseconds kReconcileEveryMin = std::chrono::minutes(2);
constexpr std::chrono::milliseconds kReconcileEveryMax = std::chrono::minutes(5);
// Addresses given in one answer at most (the frame bounds it further).
constexpr std::size_t kMaxPeersAnswered = 250;

// State shared by the reader and the writer of one link; both run on the stream's strand.
struct Link {
    std::shared_ptr<TlsStream> stream;
    SocketAddress remote;
    std::string remote_text;
    std::uint64_t id = 0;
    LinkContext context;
    std::shared_ptr<IntakeBudget> intake_budget;
    LinkOptions options;
    LinkReceiver queue;
    FrameBuffer frames;  // read but not yet taken
    bool closing = false;  // we are ending the link; the other side's errors are ours
    bool persistent = false;  // relays, announcements and catch-up offers flow
    bool features_sent = false;
    bool draining = false;  // ending after the queue drains: frames read are dropped
    wire::LinkFeatures features;  // what both ends announced; nothing until the peer has
    std::shared_ptr<LinkRelay> relay = std::make_shared<LinkRelay>();
    std::optional<FetchSession> fetch;  // once both ends announced announce-then-fetch
    asio::steady_timer* announce_timer = nullptr;
    bool reconciles = false;  // both ends announced reconciliation (and the fetches it needs)
    asio::steady_timer* reconcile_timer = nullptr;
    std::optional<LinkEnd> first_end;
    std::shared_ptr<std::atomic<bool>> peers_asked = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::chrono::steady_clock::time_point> last_answer;     // to a RequestPeers
    std::optional<std::chrono::steady_clock::time_point> last_unasked_list;
    bool port_taken_in = false;  // the first announced listening address went to the book
    bool ponged = false;

    // Silence watch: when the last frame came, whether a body is under way, whether a Ping
    // was sent for the silence.
    std::shared_ptr<std::atomic<std::int64_t>> last_heard =
        std::make_shared<std::atomic<std::int64_t>>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::optional<std::chrono::steady_clock::time_point> body_since;
    std::optional<std::chrono::steady_clock::time_point> pinged_at;
    asio::steady_timer* watch_timer = nullptr;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Tickets may come back after this link's io_context is gone (the intake runs elsewhere).
    ~Link() {
        if (intake_budget) intake_budget->close();
    }

    void heard() {
        last_heard->store(std::chrono::steady_clock::now().time_since_epoch().count());
        pinged_at.reset();
    }
    std::chrono::steady_clock::time_point last_heard_at() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_heard->load()));
    }

    // Queues a reply on this link's entry; nothing when the entry is gone.
    std::optional<PushResult> reply(const wire::NetworkMessage& message) const {
        auto sender = context.peers->sender_of(remote);
        if (!sender) return std::nullopt;
        return sender->push(std::make_shared<const std::string>(wire::encode_frame(message)));
    }

    void end(LinkEnd why) {
        if (!first_end) first_end = std::move(why);
        if (closing) return;
        closing = true;
        queue.close();
        boost::system::error_code ignored;
        stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream->lowest_layer().cancel(ignored);
        if (watch_timer != nullptr) watch_timer->cancel();
        if (announce_timer != nullptr) announce_timer->cancel();
        if (reconcile_timer != nullptr) reconcile_timer->cancel();
    }
};

// Whether `last` is unset or at least kPeerListInterval ago; sets it to now when so.
bool interval_passed(std::optional<std::chrono::steady_clock::time_point>& last) {
    const auto now = std::chrono::steady_clock::now();
    if (last && now - *last < kPeerListInterval) return false;
    last = now;
    return true;
}

// The addresses to give a peer that asks: a sample of the address book's entries that have not
// failed, when the node keeps one (the live links stay private); otherwise the live links.
// A block-relay link gets an empty list: it exchanges no addresses.
std::vector<SocketAddress> peers_to_answer(const Link& link) {
    if (link.options.block_relay) return {};
    if (!link.context.address_book) return link.context.peers->listening_addrs_except(link.remote);
    // Not the asker itself (where it listens, when it said so), nor a block-relay peer: those
    // links stay unknown to everyone.
    std::set<SocketAddress> excluded = {link.remote};
    for (const auto& entry : link.context.peers->snapshot()) {
        if (entry.link_id == link.id && entry.listening_addr) excluded.insert(*entry.listening_addr);
        if (entry.block_relay) excluded.insert(entry.addr);
    }
    return link.context.address_book->sample(kMaxPeersAnswered, excluded, peer_list_random());
}

// Waits while this link's packets fill its intake budget: reading stops until intake catches up.
asio::awaitable<void> deliver_packet(Link& link, data::ScrambledMessage packet,
                                     std::optional<std::int64_t> first_seen = std::nullopt) {
    co_await link.intake_budget->acquire();
    ScrambledReceived event{std::move(packet), link.id, IntakeTicket{link.intake_budget}};
    event.first_seen = first_seen;
    link.context.events.send(std::move(event));
}

SocketAddress listening_address(const SocketAddress& remote, std::uint16_t port) {
    auto address = remote.address();
    if (address.is_v6()) {
        // Flow label and scope id are not carried over.
        return SocketAddress(asio::ip::address_v6(address.to_v6().to_bytes()), port);
    }
    return SocketAddress(address, port);
}

asio::awaitable<void> handle_client(Link& link, SyncSession& sync, wire::ClientMessage message) {
    auto& log = server_log();
    const std::string& who = link.remote_text;
    if (std::holds_alternative<wire::SyncInventory>(message)) {
        co_await sync.on_inventory(std::get<wire::SyncInventory>(std::move(message)));
        co_return;
    }
    if (std::holds_alternative<wire::SyncRequest>(message)) {
        co_await sync.on_request(std::get<wire::SyncRequest>(std::move(message)));
        co_return;
    }
    if (std::holds_alternative<wire::SyncResponse>(message)) {
        co_await sync.on_response(std::get<wire::SyncResponse>(std::move(message)));
        co_return;
    }
    if (auto* m = std::get_if<wire::ScrambledMessage>(&message)) {
        log.info("Received scrambled message from {} (sequence: {})", who, m->packet.sequence);
        co_await deliver_packet(link, std::move(m->packet));
        co_return;
    }
    std::visit(
        Overloaded{
            [&](wire::Pong&) {
                log.debug("Received other client message from {}", who);
                if (!link.ponged && link.options.on_first_pong) link.options.on_first_pong();
                link.ponged = true;
            },
            [&](wire::Ping&) {
                log.debug("Received ping from {}", who);
                auto pushed = link.reply(wire::Client{wire::Pong{}});
                if (pushed && *pushed != PushResult::Queued) {
                    log.debug("Failed to send pong to {}: {}", who, push_error_text(*pushed));
                }
            },
            [&](wire::RequestPeers&) {
                log.info("Received peer request from {}", who);
                if (!interval_passed(link.last_answer)) {
                    log.debug("Ignored a repeated peer request from {}", who);
                    return;
                }
                // A random subset when the whole list would not fit in one frame.
                auto peers = peer_list_for_frame(peers_to_answer(link), peer_list_random());
                std::size_t count = peers.size();
                auto pushed = link.reply(wire::Client{wire::PeerList{std::move(peers)}});
                if (!pushed) return;
                if (*pushed == PushResult::Queued) {
                    log.debug("Sent peer list with {} peers to {}", count, who);
                } else {
                    log.error("Failed to send peer list response to {}: {}", who, push_error_text(*pushed));
                }
            },
            [&](wire::AnnounceListeningPort& m) {
                log.info("Peer {} announced listening port {}", who, m.port);
                if (link.options.block_relay) {
                    log.debug("Ignored an address from {}: a block-relay link", who);
                    return;
                }
                SocketAddress listening = listening_address(link.remote, m.port);
                if (link.context.peers->set_listening_addr(link.remote, listening)) {
                    log.info("Updated peer {} listening address to {}", who, format_socket_address(listening));
                }
                // One address per link goes to the book: repeated announcements on other ports
                // do not fill it.
                if (link.context.address_book && !link.port_taken_in) {
                    link.port_taken_in = true;
                    take_in_addresses(link.context.address_book.get(), link.remote, {listening},
                                      link.context.own_address.get());
                }
            },
            [&](wire::PeerList& m) {
                log.debug("Received other client message from {}", who);
                if (!link.context.address_book) return;
                if (link.options.block_relay) {
                    log.debug("Ignored a peer list from {}: a block-relay link", who);
                    return;
                }
                // An answer to this node's own request, or now and then one unasked.
                if (!link.peers_asked->exchange(false) && !interval_passed(link.last_unasked_list)) {
                    log.debug("Ignored an unasked peer list from {}", who);
                    return;
                }
                take_in_addresses(link.context.address_book.get(), link.remote, m.peers,
                                  link.context.own_address.get());
            },
            [&](wire::AnnounceOnionAddress& m) {
                log.info("Peer {} announced onion address {}", who, m.address);
                if (link.options.block_relay) {
                    log.debug("Ignored an address from {}: a block-relay link", who);
                    return;
                }
                if (link.context.peers->set_onion_address(link.remote, m.address)) {
                    log.info("Updated peer {} onion address to {}", who, m.address);
                }
            },
            [&](auto&) { log.debug("Received other client message from {}", who); },
        },
        message);
}

// Offers the seeds of recently stored packets, newest first (what a returning peer most likely
// missed), at most as many as a receiver remembers.
asio::awaitable<void> offer_inventory(Link& link, std::chrono::seconds window) {
    data::Database* db = link.context.database.get();
    if (db == nullptr) co_return;
    auto since = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch() - window)
                     .count();
    std::vector<data::Bytes32> seeds;
    try {
        seeds = co_await data::newest_seeds_since(*db, since, static_cast<std::uint32_t>(kMaxPendingSyncSeeds));
    } catch (const std::exception& e) {
        server_log().error("Failed to read recent packets for {}: {}", link.remote_text, e.what());
        co_return;
    }
    for (auto& inventory : inventory_messages(seeds, static_cast<std::uint32_t>(kMaxPacketsPerSyncResponse))) {
        if (link.reply(wire::Client{std::move(inventory)}) != PushResult::Queued) co_return;
    }
}

asio::awaitable<void> become_persistent(Link& link);

// What this node speaks, once per link and before anything that depends on it. The connecting
// side writes it as its first frame (outgoing_link) or sends it at once; an accepted link sends
// it when its peer shows it keeps the link, never to a peer that only asks for its peer list.
void send_features(Link& link) {
    if (link.features_sent || !link.context.features) return;
    link.features_sent = true;
    if (link.options.features_written) return;
    auto sender = link.context.peers->sender_of(link.remote);
    if (sender) sender->push(std::make_shared<const std::string>(wire::encode_compact_frame(*link.context.features)));
}

// Frames one reconciliation answer may take: with the link's frame limit this bounds the bytes a
// single frame from the peer can make this node queue.
constexpr std::size_t kMaxReconcileAnswerFrames = 2;

// Pushes a compact message onto this link's queue; false when it could not be queued.
bool push_compact(Link& link, const wire::CompactMessage& message) {
    auto sender = link.context.peers->sender_of(link.remote);
    if (!sender) return false;
    return sender->push(std::make_shared<const std::string>(wire::encode_compact_frame(message))) == PushResult::Queued;
}

// Answers a Reconcile frame from the seed index and fetches what it shows this node lacks.
void answer_reconcile(Link& link, const wire::Reconcile& message) {
    auto& log = server_log();
    const auto& index = link.context.database->seed_index();
    ReconcileAnswer answer =
        reconcile_answer(*index, message, link.features.max_frame_bytes, kMaxReconcileAnswerFrames);
    log.debug("Reconciling with {}: {} ranges in, {} frames out, {} seeds missing here, {} ranges left", link.remote_text,
              message.ranges.size(), answer.frames.size(), answer.missing.size(), answer.ranges_left);
    for (const auto& frame : answer.frames) {
        if (!push_compact(link, frame)) {
            log.warn("Failed to send reconciliation to {}", link.remote_text);
            break;
        }
    }
    if (!answer.missing.empty()) link.fetch->fetch_missing(answer.missing, link.features.max_frame_bytes);
}

// A compact frame. Features settle what the link may use; every other kind is acted on only
// when both ends announced the feature it belongs to, and is otherwise dropped like any frame
// this node does not understand. Reconciliation kinds join the switch below. Returns how the
// link ends when it must.
asio::awaitable<std::optional<LinkEnd>> handle_compact(Link& link, std::string_view body) {
    auto& log = server_log();
    const std::string& who = link.remote_text;
    auto decoded = wire::decode_compact(body);
    if (!decoded) {
        log.warn("Failed to decode message from {}", who);
        log.debug("Compact frame from {}: {}", who, decoded.error());
        co_return std::nullopt;
    }
    if (auto* theirs = std::get_if<wire::Features>(&decoded.value())) {
        if (!link.context.features) {
            log.debug("Ignoring features announced by {}", who);
            co_return std::nullopt;
        }
        if (theirs->node_nonce == link.context.features->node_nonce) {
            log.warn("Closing link to {}: it leads back to this node", who);
            if (link.context.on_self_link) link.context.on_self_link(link.remote, link.options.kind);
            LinkEnd self{LinkEndReason::SelfLink, "link to this node itself", 0};
            if (link.options.kind == LinkKind::Outgoing) co_return self;
            // The dialling side learns it from this node's own announcement: it is queued, the
            // entry goes (no relay, no reply reaches the link any more), and once the writer has
            // drained the queue without senders the link ends. Until then frames are dropped.
            link.first_end = std::move(self);
            link.draining = true;
            if (!link.features_sent) {
                link.features_sent = true;
                if (auto sender = link.context.peers->sender_of(link.remote)) {
                    sender->push(std::make_shared<const std::string>(wire::encode_compact_frame(*link.context.features)));
                }
            }
            link.context.peers->remove(link.remote, link.id);
            co_return std::nullopt;
        }
        if (link.features.negotiated) {
            log.debug("Ignoring repeated features from {}", who);
            co_return std::nullopt;
        }
        link.features = wire::negotiate(*link.context.features, *theirs);
        log.debug("Peer {} speaks version {} with {} shared features, frames up to {} bytes", who,
                  theirs->version, link.features.common.size(), link.features.max_frame_bytes);
        if (link.features.has(wire::kFeatureCompact) && link.features.has(wire::kFeatureAnnounceFetch)) {
            link.fetch.emplace(link.remote, link.id, link.context, link.relay);
            link.relay->use(LinkRelay::Mode::Announce);
            // The announce task may be in its longer pause of a link without announcements.
            if (link.announce_timer != nullptr) link.announce_timer->cancel();
        } else if (link.features.has(wire::kFeatureCompact)) {
            link.relay->use(LinkRelay::Mode::Compact);
        }
        if (link.fetch && link.features.has(wire::kFeatureReconcile) && link.context.database &&
            link.context.database->seed_index_ready()) {
            link.reconciles = true;
            link.fetch->answer_with_age();
            // The first round starts now that both ends are known to speak it.
            if (link.reconcile_timer != nullptr) link.reconcile_timer->cancel();
        }
        // A decoded compact frame shows a Quorl peer that keeps the link, like any decoded frame;
        // taken after negotiation, so that a reconciling peer is not offered the recent seeds.
        if (!link.persistent) co_await become_persistent(link);
        co_return std::nullopt;
    }
    if (!link.features.has(wire::kFeatureCompact)) {
        log.debug("Dropping compact frame from {}: not negotiated", who);
        co_return std::nullopt;
    }
    // The dispatch point of the negotiated kinds.
    auto& message = decoded.value();
    if (auto* packets = std::get_if<wire::Packets>(&message)) {
        // Answers to fetches, or pushed: either way each goes through the intake like a relay.
        for (auto& packet : packets->packets) {
            log.info("Received scrambled message from {} (sequence: {})", who, packet.sequence);
            link.relay->known(packet.packet_seed);
            co_await deliver_packet(link, std::move(packet));
        }
        // Delivered fetches make room on this link: waiting ones are asked now, not at the next
        // announcement tick, so a busy link's fetches keep pace with what it announces.
        if (link.context.fetches) link.context.fetches->sweep(std::chrono::steady_clock::now());
        co_return std::nullopt;
    }
    if (auto* aged = std::get_if<wire::AgedPackets>(&message)) {
        if (!link.reconciles) {
            log.debug("Dropping compact frame from {}: not expected here", who);
            co_return std::nullopt;
        }
        const std::int64_t now = unix_seconds_now();
        const std::int64_t retention = link.context.retention.count();
        for (auto& entry : aged->packets) {
            link.relay->known(entry.packet.packet_seed);
            // A report from the future counts as now; one older than what this node keeps is
            // a packet this node deleted for age, or would at once: it does not come back.
            const std::int64_t first_seen = static_cast<std::int64_t>(
                std::min<std::uint64_t>(entry.first_seen, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now))));
            if (retention > 0 && first_seen < now - retention) {
                log.debug("Refused a packet from {} first seen {} s ago, past the retention", who, now - first_seen);
                if (link.context.fetches) link.context.fetches->settled(entry.packet.packet_seed, true);
                continue;
            }
            // One that ranks at or below what the storage cap deleted would only push out another.
            if (link.context.database) {
                auto& frontier = *link.context.database->cap_frontier();
                if (frontier.ranks_below(first_seen, data::packet_work_bits(entry.packet.chain_link))) {
                    log.debug("Refused a packet from {}: it ranks below what the storage cap deleted", who);
                    frontier.decline(entry.packet.packet_seed);
                    if (link.context.fetches) link.context.fetches->settled(entry.packet.packet_seed, true);
                    continue;
                }
            }
            log.info("Received scrambled message from {} (sequence: {})", who, entry.packet.sequence);
            co_await deliver_packet(link, std::move(entry.packet), first_seen);
        }
        if (link.context.fetches) link.context.fetches->sweep(std::chrono::steady_clock::now());
        co_return std::nullopt;
    }
    if (auto* reconcile = std::get_if<wire::Reconcile>(&message)) {
        if (link.reconciles) answer_reconcile(link, *reconcile);
        else log.debug("Dropping compact frame from {}: not expected here", who);
        co_return std::nullopt;
    }
    if (link.fetch) {
        const std::uint32_t limit = link.features.max_frame_bytes;
        if (auto* announce = std::get_if<wire::SeedAnnounce>(&message)) {
            co_await link.fetch->on_announce(std::move(*announce), limit);
            co_return std::nullopt;
        }
        if (auto* fetch = std::get_if<wire::SeedFetch>(&message)) {
            co_await link.fetch->on_fetch(std::move(*fetch), limit);
            co_return std::nullopt;
        }
        if (auto* not_found = std::get_if<wire::NotFound>(&message)) {
            link.fetch->on_not_found(*not_found);
            co_return std::nullopt;
        }
    }
    log.debug("Dropping compact frame from {}: not expected here", who);
    co_return std::nullopt;
}

// The peer has shown that it keeps this link (an outgoing link at once, an accepted one with its
// first frame other than RequestPeers): from now on it gets relays, this node's onion address
// and the offer of recent seeds. Before that, a peer that only asked for its peer list reads
// exactly that answer.
asio::awaitable<void> become_persistent(Link& link) {
    if (link.persistent) co_return;
    link.persistent = true;
    link.context.peers->mark_persistent(link.remote, link.id);
    send_features(link);
    // Read after the mark: a SetOnionAddress racing with this reaches the link one way or the
    // other (at worst both).
    // A block-relay link says nothing about addresses, its own included.
    auto onion = link.context.onion_address ? link.context.onion_address->get() : std::nullopt;
    if (onion && !link.options.block_relay) link.reply(wire::Client{wire::AnnounceOnionAddress{*onion}});
    // A node that keeps an address book asks every new link for its peers once: in a sparse
    // network the neighbours' neighbours are what a node falls back on when its links drop.
    if (link.context.address_book && !link.options.block_relay) {
        link.peers_asked->store(true);
        link.reply(wire::Client{wire::RequestPeers{}});
    }
    // Reconciliation finds everything the offer would, and more.
    if (link.options.offer_inventory_window && !link.reconciles) {
        co_await offer_inventory(link, *link.options.offer_inventory_window);
    }
}

// Whether a frame shows that its peer keeps the link: anything but a peer-list request.
bool shows_persistence(const wire::DecodedFrame& decoded) {
    if (std::holds_alternative<wire::LegacyPacket>(decoded)) return true;
    auto* message = std::get_if<wire::NetworkMessage>(&decoded);
    if (message == nullptr) return false;
    auto* client = std::get_if<wire::Client>(message);
    return client == nullptr || !std::holds_alternative<wire::RequestPeers>(client->message);
}

// The next frame of the link, read in chunks and split by FrameBuffer, noting when a body is
// under way so that the silence watch can time it. Outcomes as read_frame's.
asio::awaitable<FrameRead> read_link_frame(Link& link) {
    for (;;) {
        FrameSplit split = link.frames.next(link.features.max_frame_bytes);
        if (auto* frame = std::get_if<FrameSplitFrame>(&split)) {
            link.body_since.reset();
            link.heard();
            co_return FrameBody{std::string(frame->body)};
        }
        if (auto* big = std::get_if<FrameSplitTooLarge>(&split)) co_return FrameTooLarge{big->length};
        const bool inside = link.frames.inside_frame();
        if (inside && !link.body_since) link.body_since = std::chrono::steady_clock::now();
        std::span<char> room = link.frames.prepare(kReadChunkBytes);
        auto [error, read] = co_await link.stream->async_read_some(asio::buffer(room.data(), room.size()),
                                                                  asio::as_tuple(asio::use_awaitable));
        link.frames.commit(read);
        if (!error) continue;
        if (inside) co_return FrameBodyError{error};
        // A TLS peer that closes without close_notify surfaces as a truncated stream.
        if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) co_return FramePeerClosed{};
        co_return FrameLengthError{error};
    }
}

asio::awaitable<LinkEnd> read_loop(Link& link) {
    auto& log = server_log();
    const std::string& who = link.remote_text;
    SyncSession sync(link.remote, link.id, link.context,
                     [&link](const wire::NetworkMessage& m) { return link.reply(m); });
    for (;;) {
        FrameRead read = co_await read_link_frame(link);
        const bool quiet = link.closing || !link.options.log_read_end;
        if (std::holds_alternative<FramePeerClosed>(read)) {
            if (!quiet) log.info("Peer {} closed connection", who);
            co_return LinkEnd{LinkEndReason::PeerClosed, {}, 0};
        }
        if (auto* e = std::get_if<FrameLengthError>(&read)) {
            if (!quiet) log.error("Error reading message length from {}: {}", who, e->error.message());
            co_return LinkEnd{LinkEndReason::ReadError, e->error.message(), 0};
        }
        if (auto* e = std::get_if<FrameTooLarge>(&read)) {
            if (!quiet) log.warn("Received message too large from {}: {} bytes", who, e->length);
            co_return LinkEnd{LinkEndReason::TooLarge, {}, e->length};
        }
        if (auto* e = std::get_if<FrameBodyError>(&read)) {
            if (!quiet) log.error("Error reading message body from {}: {}", who, e->error.message());
            co_return LinkEnd{LinkEndReason::BodyReadError, io_error_text(e->error), 0};
        }
        const std::string& body = std::get<FrameBody>(read).bytes;
        if (link.draining) continue;
        if (wire::is_compact(body)) {
            // Never JSON: a JSON-only peer would find it undecodable; only a Quorl peer sends it.
            if (auto end = co_await handle_compact(link, body)) co_return std::move(*end);
            continue;
        }
        auto decoded = wire::decode_frame(body, link.options.legacy_forms);
        if (!link.persistent && shows_persistence(decoded)) co_await become_persistent(link);
        if (auto* message = std::get_if<wire::NetworkMessage>(&decoded)) {
            if (auto* scrambled = std::get_if<wire::Scrambled>(message)) {
                log.info("Received scrambled message from {} (sequence: {})", who, scrambled->packet.sequence);
                co_await deliver_packet(link, std::move(scrambled->packet));
            } else {
                co_await handle_client(link, sync, std::move(std::get<wire::Client>(*message).message));
            }
        } else if (auto* legacy = std::get_if<wire::LegacyPacket>(&decoded)) {
            log.debug("Received legacy ScrambledMessage from {}", who);
            co_await deliver_packet(link, std::move(legacy->packet));
        } else if (std::holds_alternative<wire::LegacyClientMessage>(decoded)) {
            log.debug("Received legacy ClientMessage from {}", who);
        } else {
            log.warn("Failed to decode message from {}", who);
        }
    }
}

asio::awaitable<LinkEnd> write_loop(Link& link) {
    auto& log = server_log();
    std::string joined;  // reused: the frames of one write, back to back
    while (auto frames = co_await link.queue.next_batch(kMaxWriteBatchBytes)) {
        asio::const_buffer out = asio::buffer(*frames->front());
        if (frames->size() > 1) {
            joined.clear();
            for (const auto& frame : *frames) joined += *frame;
            out = asio::buffer(joined);
        }
        auto [error, written] = co_await asio::async_write(*link.stream, out, asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (!link.closing) {
                if (written < kFrameHeaderBytes) {
                    log.error("Failed to write message length: {}", error.message());
                } else {
                    log.error("Failed to write network message: {}", error.message());
                }
            }
            co_return LinkEnd{LinkEndReason::WriteError, error.message(), 0};
        }
    }
    if (link.queue.overflowed()) co_return LinkEnd{LinkEndReason::QueueOverflow, "outgoing queue full", 0};
    co_return LinkEnd{LinkEndReason::QueueClosed, {}, 0};
}

// Each side, whichever way it ends, ends the link so that the other side stops too.
asio::awaitable<void> reader_task(Link& link) {
    try {
        link.end(co_await read_loop(link));
    } catch (const std::exception& e) {
        server_log().error("Reader task error for {}: {}", link.remote_text, e.what());
        link.end(LinkEnd{LinkEndReason::ReadError, e.what(), 0});
    }
}

asio::awaitable<void> writer_task(Link& link) {
    try {
        link.end(co_await write_loop(link));
    } catch (const std::exception& e) {
        server_log().error("Writer task error for {}: {}", link.remote_text, e.what());
        link.end(LinkEnd{LinkEndReason::WriteError, e.what(), 0});
    }
}

// Ends the link as soon as its queue overflows, even while the writer is blocked on a peer
// that stopped reading.
asio::awaitable<void> overflow_watch(Link& link) {
    co_await link.queue.wait_ended();
    if (link.queue.overflowed() && !link.closing) {
        server_log().warn("Disconnecting peer {}: outgoing queue exceeded {} bytes", link.remote_text,
                          link.context.queue_cap_bytes);
        link.end(LinkEnd{LinkEndReason::QueueOverflow, "outgoing queue full", 0});
    }
}

// Keeps a link that works and drops one that does not: a body must follow its length within
// the frame-body limit; a link silent for idle_ping_after is sent a Ping, and closed when
// nothing comes within ping_answer_within after it.
asio::awaitable<void> silence_watch(Link& link) {
    using Clock = std::chrono::steady_clock;
    const LinkTimeouts& limits = link.context.timeouts;
    asio::steady_timer timer(link.stream->get_executor());
    link.watch_timer = &timer;
    while (!link.closing) {
        const auto now = Clock::now();
        Clock::time_point deadline;
        if (link.body_since) {
            deadline = *link.body_since + limits.frame_body;
            if (now >= deadline) {
                server_log().warn("Disconnecting peer {}: frame body not received within {} ms", link.remote_text,
                                  limits.frame_body.count());
                link.end(LinkEnd{LinkEndReason::Silent, "frame body not received in time", 0});
                break;
            }
        } else if (!link.pinged_at) {
            deadline = link.last_heard_at() + limits.idle_ping_after;
            if (now >= deadline) {
                link.pinged_at = now;
                link.reply(wire::Client{wire::Ping{}});
                continue;
            }
        } else {
            deadline = *link.pinged_at + limits.ping_answer_within;
            if (now >= deadline) {
                server_log().warn("Disconnecting peer {}: no answer to a ping within {} ms", link.remote_text,
                                  limits.ping_answer_within.count());
                link.end(LinkEnd{LinkEndReason::Silent, "peer went silent", 0});
                break;
            }
        }
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    link.watch_timer = nullptr;
}

// Sends the seeds queued for this link after a random pause each time (trickling), and moves on
// the node's fetches that have waited too long. A link without announcements only does the
// latter, less often.
asio::awaitable<void> announce_task(Link& link) {
    asio::steady_timer timer(link.stream->get_executor());
    link.announce_timer = &timer;
    while (!link.closing) {
        const bool announces = link.relay->announces();
        timer.expires_after(announces ? link.relay->next_delay() : std::chrono::milliseconds(kFetchTimeout) / 5);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (link.closing) break;
        if (link.context.fetches) link.context.fetches->sweep(std::chrono::steady_clock::now());
        if (!announces) continue;
        const std::size_t limit =
            std::min(kMaxSeedsPerAnnounce, list_capacity(link.features.max_frame_bytes, sizeof(data::Bytes32)));
        for (;;) {
            auto seeds = link.relay->take(limit);
            if (seeds.empty()) break;
            auto sender = link.context.peers->sender_of(link.remote);
            if (!sender) break;
            sender->push(std::make_shared<const std::string>(wire::encode_compact_frame(wire::SeedAnnounce{std::move(seeds)})));
        }
    }
    link.announce_timer = nullptr;
}

// Starts a reconciliation of the two stores as soon as both ends are known to speak it, and
// again after a random pause of kReconcileEveryMin..kReconcileEveryMax, so stores that drifted
// apart converge whatever the absence.
asio::awaitable<void> reconcile_task(Link& link) {
    asio::steady_timer timer(link.stream->get_executor());
    link.reconcile_timer = &timer;
    while (!link.closing) {
        if (!link.reconciles) {
            timer.expires_after(std::chrono::hours(24));  // until negotiation cancels it
        } else {
            std::uniform_int_distribution<std::int64_t> pause(kReconcileEveryMin.count(), kReconcileEveryMax.count());
            timer.expires_after(std::chrono::milliseconds(pause(peer_list_random())));
        }
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (link.closing) break;
        // A round at negotiation (the wait was cancelled by it) and after every pause.
        if (link.reconciles) push_compact(link, reconcile_start(*link.context.database->seed_index()));
    }
    link.reconcile_timer = nullptr;
}

asio::awaitable<LinkEnd> run_on_strand(std::shared_ptr<TlsStream> stream, SocketAddress remote,
                                       LinkContext context, LinkOptions options) {
    using namespace asio::experimental::awaitable_operators;
    Link link;
    link.stream = std::move(stream);
    link.remote = remote;
    link.remote_text = format_socket_address(remote);
    link.id = next_link_id.fetch_add(1);
    link.context = std::move(context);
    link.options = std::move(options);
    link.intake_budget = std::make_shared<IntakeBudget>(link.stream->get_executor());

    auto [sender, receiver] = make_outgoing_queue(link.stream->get_executor(), link.context.queue_cap_bytes);
    link.queue = std::move(receiver);
    for (const auto& message : link.options.first_messages) {
        sender.push(std::make_shared<const std::string>(wire::encode_frame(message)));
    }
    PeerEntry entry;
    entry.addr = remote;
    entry.sender = std::move(sender);
    entry.kind = link.options.kind;
    entry.link_id = link.id;
    entry.persistent = false;
    entry.last_heard = link.last_heard;
    entry.peers_asked = link.peers_asked;
    entry.block_relay = link.options.block_relay;
    entry.latency = link.options.latency;
    entry.relay = link.relay;
    link.context.peers->insert(std::move(entry));
    link.context.events.send(PeerConnected{remote});
    // However the link ends, by its peer, an error or a cancellation thrown from any wait below,
    // its entry goes and the intake hears of it.
    ScopeExit unregister([&link] {
        link.context.peers->remove(link.remote, link.id);
        if (link.context.fetches) link.context.fetches->link_ended(link.id);
        link.context.events.send(PeerDisconnected{link.remote});
    });
    // This node opened an outgoing link to keep it; an accepted one waits for its peer to show.
    if (link.options.kind == LinkKind::Outgoing) co_await become_persistent(link);

    co_await (reader_task(link) && writer_task(link) && overflow_watch(link) && silence_watch(link) &&
              announce_task(link) && reconcile_task(link));
    co_return link.first_end.value_or(LinkEnd{});
}

}  // namespace

asio::awaitable<LinkEnd> run_peer_link(std::shared_ptr<TlsStream> stream, SocketAddress remote,
                                       LinkContext context, LinkOptions options) {
    auto executor = stream->get_executor();
    // A named task: g++ 12 mishandles temporaries with captures inside co_await.
    auto task = run_on_strand(std::move(stream), remote, std::move(context), std::move(options));
    co_return co_await await_on(executor, std::move(task));
}

}  // namespace quorl::network
