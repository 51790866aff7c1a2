#include "network/links/outgoing_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "network/links/peer_link.h"
#include "network/peers/address_intake.h"
#include "network/tls/tls_connect.h"
#include "network/wire/compact_codec.h"
#include "network/wire/wire_encode.h"
#include "util/error.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace asio = boost::asio;

namespace {

spdlog::logger& client_log() { return log::target(log::kNetworkClient); }

}  // namespace

asio::awaitable<void> persistent_connection(asio::ip::tcp::endpoint address,
                                            PersistentLinkSettings settings) {
    auto& log = client_log();
    const std::string who = format_socket_address(address);
    log.info("Connecting persistently to {}", who);
    std::shared_ptr<TlsStream> stream =
        co_await connect_tls(address, *settings.tls, std::chrono::milliseconds(kOutgoingConnectTimeout),
                             std::chrono::milliseconds(kClientHandshakeTimeout),
                             dial_source(settings.context.own_address.get(), address));
    if (settings.outgoing) settings.outgoing->established(address);

    // The two announcements are written before the link counts as established; a failed write
    // loses the connection.
    // A Quorl node first says what it speaks; a peer that speaks only JSON logs that frame as
    // undecodable and carries on.
    std::vector<std::string> announcements;
    if (settings.context.features) announcements.push_back(wire::encode_compact_frame(*settings.context.features));
    const bool block_relay = settings.kind == OutgoingKind::BlockRelay;
    if (block_relay) {
        log.info("Link to {} relays packets only (block-relay)", who);
    } else {
        announcements.push_back(wire::encode_frame(wire::Client{wire::AnnounceListeningPort{settings.listening_port}}));
    }
    announcements.push_back(wire::encode_frame(wire::Client{wire::Ping{}}));
    for (const auto& frame : announcements) {
        auto [error, written] =
            co_await asio::async_write(*stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        if (error) throw Error::system(io_error_text(error));
    }

    LinkOptions options;
    options.kind = LinkKind::Outgoing;
    options.block_relay = block_relay;
    options.legacy_forms = false;  // the connecting side reads the envelope form only
    options.features_written = static_cast<bool>(settings.context.features);
    options.log_read_end = false;  // this side logs its own texts below
    // Once registered, the link announces the onion address when known and offers what this
    // node stored in the last day (catch-up).
    options.offer_inventory_window = kCatchUpWindow;
    // The answer to the Ping above shows a node that speaks the protocol.
    if (settings.outgoing) {
        options.on_first_pong = [outgoing = settings.outgoing, address] { outgoing->answered(address); };
    }
    log.info("Established persistent connection to {}", who);

    LinkEnd end = co_await run_peer_link(stream, address, settings.context, std::move(options));
    switch (end.reason) {
        case LinkEndReason::PeerClosed:
        case LinkEndReason::ReadError:
        case LinkEndReason::QueueClosed:
            log.info("Persistent connection to {} closed", who);
            co_return;
        case LinkEndReason::TooLarge:
            log.warn("Received oversized message from {}", who);
            co_return;
        case LinkEndReason::SelfLink:
            co_return;  // logged by the link; not a failure to report again
        case LinkEndReason::BodyReadError:
        case LinkEndReason::WriteError:
        case LinkEndReason::QueueOverflow:
        case LinkEndReason::Silent:
            throw Error::system(end.error);
    }
}

bool spawn_persistent_connection(asio::any_io_executor executor, asio::ip::tcp::endpoint address,
                                 PersistentLinkSettings settings) {
    auto strand = asio::make_strand(executor);
    auto links = settings.context.links;
    if (!links) throw Error::text("Persistent connection needs the node's link set");
    auto outgoing = settings.outgoing;
    if (outgoing && !outgoing->begin(address, settings.kind)) return false;
    auto task = persistent_connection(address, std::move(settings));
    const bool started = links->spawn(strand, std::move(task), [address, links, outgoing](std::exception_ptr failure) {
        if (outgoing) outgoing->ended(address);
        // A link ended by the node's own stop is not lost.
        if (!failure || links->cancelled()) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            client_log().warn("Lost persistent connection to {}: {}", format_socket_address(address), e.what());
        }
    });
    if (!started && outgoing) outgoing->ended(address);
    return started;
}

}  // namespace quorl::network
