#include "network/links/server_log.h"
#include "network/links/node_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/proof_of_work.h"
#include "network/links/command_task.h"
#include "network/relay/fetch_table.h"
#include "network/relay/intake.h"
#include "network/relay/seen_seeds.h"
#include "network/links/peer_link.h"
#include "network/tls/tls_config.h"
#include "util/await_on.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/random_bytes.h"
#include "util/runtime.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Pause after a failed accept (EMFILE, ENFILE, ENOBUFS ...): retrying at once would spin on a
// condition that only time or closing links can end.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Handshake as server within the time limit; the error text on failure.
asio::awaitable<std::optional<std::string>> handshake(TlsStream& stream, std::chrono::milliseconds limit) {
    auto error = co_await op_before(std::chrono::steady_clock::now() + limit, [&](auto token) {
        return stream.async_handshake(asio::ssl::stream_base::server, token);
    });
    if (error == asio::error::timed_out) co_return fmt::format("handshake timed out after {} ms", limit.count());
    if (error) co_return error.message();
    co_return std::nullopt;
}

// Refusal texts of the handshake slots, by the cap that refused.
void log_handshake_refusal(const SlotLimiter& slots, SlotRefusal refusal, const std::string& who) {
    auto& log = server_log();
    switch (refusal) {
        case SlotRefusal::Host:
            log.warn("Handshake limit per address ({}) reached, rejecting connection from {}", slots.limits().per_host, who);
            return;
        case SlotRefusal::Group:
            log.warn("Handshake limit per network group ({}) reached, rejecting connection from {}",
                     slots.limits().per_group, who);
            return;
        case SlotRefusal::Total:
            log.warn("Handshake limit ({}) reached, rejecting connection from {}", slots.limits().total, who);
            return;
    }
}

// What an accepted connection needs beyond its stream.
struct Accepted {
    SocketAddress remote;
    LinkContext context;
    std::chrono::milliseconds handshake_limit{};
    std::optional<std::chrono::seconds> inventory_window;
    std::shared_ptr<SlotLimiter> peer_slots;
    std::size_t max_peers = 0;
    std::chrono::steady_clock::time_point accepted_at;
};

// `handshake_slot` is held until the handshake ends (or is taken back for a newcomer, which
// closes the socket). A peer slot is taken only once TLS is done: a connection that never
// finishes its handshake cannot take one, nor make the node drop a link.
asio::awaitable<void> connection_task(std::shared_ptr<TlsStream> stream, Accepted accepted,
                                      SlotLimiter::Slot handshake_slot) {
    auto& log = server_log();
    const SocketAddress remote = accepted.remote;
    const std::string who = format_socket_address(remote);
    SlotLimiter::Slot held_handshake = std::move(handshake_slot);
    if (auto failure = co_await handshake(*stream, accepted.handshake_limit)) {
        log.error("TLS handshake failed with {}: {}", who, *failure);
        log.error("Error handling peer {}: {}", who, *failure);
        co_return;
    }
    held_handshake.release();
    log.debug("TLS handshake completed with {}", who);
    // A full table makes room by dropping an accepted link of the busiest network group,
    // unless the newcomer's host is the one holding the most links there.
    auto taken = accepted.peer_slots->take(remote.address());
    std::optional<SlotLimiter::Slot> peer_slot = std::move(taken.slot);
    if (!peer_slot && accepted.context.peers->evict_one(remote.address())) {
        peer_slot.emplace(accepted.peer_slots->take_beyond_limit(remote.address()));
    }
    if (!peer_slot) {
        log.warn("Max peers ({}) reached, rejecting connection from {}", accepted.max_peers, who);
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
        co_return;
    }
    LinkOptions options;
    options.offer_inventory_window = accepted.inventory_window;
    options.latency = std::chrono::steady_clock::now() - accepted.accepted_at;
    auto link = run_peer_link(std::move(stream), remote, std::move(accepted.context), std::move(options));
    co_await std::move(link);
    log.info("Peer {} disconnected", who);
}

}  // namespace

NodeServer::NodeServer(NodeSettings settings, const TlsIdentity& identity)
    : settings_(std::move(settings)),
      tls_(server_tls_config(identity)),
      peer_slots_(SlotLimiter::make(SlotLimits{settings_.max_peers})),
      handshakes_(SlotLimiter::make(SlotLimits{settings_.max_handshakes, settings_.max_handshakes_per_group,
                                               settings_.max_handshakes_per_address})),
      min_pow_bits_(data::min_pow_difficulty()) {
    if (!settings_.database) throw Error::text("Database not initialized");
    boost::system::error_code unparsed;  // run() reports a bad listening address
    auto listening = asio::ip::make_address(settings_.listen_address, unparsed);
    own_address_ = std::make_shared<OwnAddress>(unparsed ? asio::ip::address() : listening, settings_.port);
    if (settings_.features) {
        // Random per node: a link whose peer announces the same nonce leads back here.
        std::uint64_t nonce = 0;
        random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce));
        features_ = std::make_shared<const wire::Features>(wire::local_features(nonce, *settings_.features));
    }
    seen_ = std::make_shared<SeenSeeds>();
    fetches_ = std::make_shared<FetchTable>();
    auto [event_tx, event_rx] = make_queue<NodeEvent>(runtime::io().get_executor());
    auto [command_tx, command_rx] = make_queue<NodeCommand>(runtime::io().get_executor());
    events_ = std::move(event_tx);
    commands_ = std::move(command_tx);
    event_receiver_.emplace(std::move(event_rx));
    command_receiver_.emplace(std::move(command_rx));
}

LinkContext NodeServer::link_context() const {
    LinkContext context;
    context.peers = peers_;
    context.events = events_;
    context.database = settings_.database;
    context.onion_address = onion_address_;
    context.queue_cap_bytes = settings_.queue_cap_bytes;
    context.timeouts = settings_.link_timeouts;
    context.links = links_;
    context.address_book = settings_.address_book;
    context.own_address = own_address_;
    context.features = features_;
    context.retention = settings_.retention;
    // A dialled address that led back here is this node's: never taken in again, never dialled,
    // never an anchor.
    context.on_self_link = [own = own_address_, book = settings_.address_book,
                            also = settings_.on_self_link](const SocketAddress& remote, LinkKind kind) {
        if (kind == LinkKind::Outgoing) {
            own->add_self(remote);
            if (book) book->forget(remote);
        }
        if (also) also(remote, kind);
    };
    context.seen = seen_;
    context.fetches = fetches_;
    return context;
}

void NodeServer::stop() {
    {
        std::lock_guard lock(acceptor_mutex_);
        stopping_ = true;
        if (acceptor_) {
            asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
                boost::system::error_code ignored;
                acceptor->close(ignored);
            });
        }
    }
    links_->cancel_all();
}

asio::awaitable<void> NodeServer::accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                              asio::any_io_executor executor) {
    auto& log = server_log();
    const LinkContext context = link_context();
    bool failing = false;  // within an episode of failed accepts, logged once
    for (;;) {
        // Each connection lives on its own strand: its reader and writer share the stream.
        tcp::socket socket(asio::make_strand(executor));
        auto [accept_error] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (accept_error) {
            {
                std::lock_guard lock(acceptor_mutex_);
                if (stopping_) co_return;
            }
            if (!failing) log.error("Failed to accept connection: {}", accept_error.message());
            failing = true;
            asio::steady_timer pause(executor, kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        failing = false;
        boost::system::error_code peer_error;
        SocketAddress remote = socket.remote_endpoint(peer_error);
        if (peer_error) continue;  // already gone
        const auto accepted_at = std::chrono::steady_clock::now();
        const std::string who = format_socket_address(remote);
        // A full table that has no link to give up for this newcomer refuses it at once, before
        // any TLS byte; otherwise the check is made again once its handshake is done.
        if (peer_slots_->full() && !peers_->could_evict_for(remote.address())) {
            log.warn("Max peers ({}) reached, rejecting connection from {}", settings_.max_peers, who);
            continue;
        }
        auto stream = std::make_shared<TlsStream>(std::move(socket), *tls_);
        auto strand = stream->get_executor();
        // A handshake that gives way to a newcomer is ended by closing its socket on its strand.
        auto close_it = [weak = std::weak_ptr<TlsStream>(stream), strand] {
            asio::post(strand, [weak] {
                if (auto s = weak.lock()) {
                    boost::system::error_code ignored;
                    s->lowest_layer().close(ignored);
                }
            });
        };
        auto handshake_slot = handshakes_->take(remote.address(), std::move(close_it));
        if (!handshake_slot.slot) {
            log_handshake_refusal(*handshakes_, handshake_slot.refusal, who);
            continue;
        }
        if (handshake_slot.displaced) {
            log.warn("Handshake limit ({}) reached, dropping the oldest pending handshake from {}",
                     handshakes_->limits().total, handshake_slot.displaced->to_string());
        }
        log.info("New peer connected: {}", who);
        Accepted accepted{remote, context, settings_.handshake_timeout, settings_.offer_inventory_window,
                          peer_slots_, settings_.max_peers, accepted_at};
        auto task = connection_task(std::move(stream), std::move(accepted), std::move(*handshake_slot.slot));
        links_->spawn(strand, std::move(task));
    }
}

asio::awaitable<void> NodeServer::run() {
    std::optional<QueueReceiver<NodeEvent>> event_receiver;
    std::optional<QueueReceiver<NodeCommand>> command_receiver;
    {
        std::lock_guard lock(receivers_mutex_);
        if (!event_receiver_ || !command_receiver_) throw Error::text("Node already started");
        event_receiver = std::move(event_receiver_);
        command_receiver = std::move(command_receiver_);
        event_receiver_.reset();
        command_receiver_.reset();
    }
    auto& log = server_log();
    log.info("Running node on port {}", settings_.port);

    auto executor = co_await asio::this_coro::executor;
    auto intake = run_intake(std::move(*event_receiver), peers_, settings_.database, min_pow_bits_,
                             IntakeShared{seen_, fetches_});
    asio::co_spawn(executor, std::move(intake), asio::detached);
    auto commands = run_command_task(std::move(*command_receiver), peers_, onion_address_);
    asio::co_spawn(executor, std::move(commands), asio::detached);

    // An IPv6 literal needs its brackets before the port.
    const bool ipv6 = settings_.listen_address.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + settings_.listen_address + "]" : settings_.listen_address;
    const std::string bind_text = fmt::format("{}:{}", host, settings_.port);
    auto parsed = parse_socket_address(bind_text);
    if (!parsed.endpoint) throw Error::system(fmt::format("{}: {}", bind_text, parsed.error));
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
    boost::system::error_code ec;
    acceptor->open(parsed.endpoint->protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(*parsed.endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // The address belongs in the error: "Address already in use" alone does not say which.
    if (ec) throw Error::system(fmt::format("cannot listen on {}: {}", bind_text, io_error_text(ec)));
    {
        std::lock_guard lock(acceptor_mutex_);
        if (stopping_) co_return;
        acceptor_ = acceptor;
    }
    listening_port_ = acceptor->local_endpoint().port();
    own_address_->port = listening_port_.load();
    log.info("Node listening on {}", bind_text);
    if (settings_.on_listening) {
        settings_.on_listening(fmt::format("{}:{}", host, listening_port_.load()));
    }

    // The loop runs on the listener's strand, where stop() closes it.
    auto loop = accept_loop(acceptor, executor);
    co_await await_on(acceptor->get_executor(), std::move(loop));
}

}  // namespace quorl::network
