/*
 * Consumes the node's events one at a time. A received packet is validated, stored and then
 * relayed, and it is finished before the next event is taken. A packet that fails a step is logged
 * and dropped without ending the loop. Connection events are only logged, and a broadcast event
 * goes straight to the links.
 */
#include "network/intake.h"

#include "network/broadcast.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace {

// Takes the packet by value but the table and database by reference. These stay valid across the
// suspension because run_intake holds both and awaits this call in place.
boost::asio::awaitable<void> take_packet(ScrambledReceived received, const PeerTable& peers,
                                         const DatabaseHandle& database, std::uint8_t min_pow_bits) {
    auto& log = log::target(log::kNetworkServer);
    const auto& packet = received.packet;
    if (data::validate_packet(packet, min_pow_bits) != data::PacketValidity::Accepted) {
        log.debug("Rejected scrambled packet (invalid format or insufficient PoW)");
        co_return;
    }
    data::Database* db = database.get();
    if (db == nullptr) {
        // Without a store there is no telling new from known, and relaying known packets loops.
        log.error("Database not initialized");
        co_return;
    }
    bool stored = false;
    try {
        // False means the packet was already known, which is what stops a relay from circling: a
        // copy arriving over a second link ends here.
        stored = co_await db->store_packet(packet);
    } catch (const std::exception& e) {
        log.error("Failed to store scrambled message: {}", e.what());
        co_return;
    }
    if (!stored) {
        log.debug("Scrambled message already exists (sequence: {})", packet.sequence);
        co_return;
    }
    log.info("Stored new scrambled message (sequence: {})", packet.sequence);
    // Reached only after a successful store, and skips the link that delivered the packet.
    broadcast(packet, peers, received.origin_link);
}

}  // namespace

boost::asio::awaitable<void> run_intake(QueueReceiver<NodeEvent> events, std::shared_ptr<PeerTable> peers,
                                        DatabaseHandle database, std::uint8_t min_pow_bits) {
    auto& log = log::target(log::kNetworkServer);
    while (auto event = co_await events.receive()) {
        // Handled before the visit because storing has to be awaited, and the plain lambdas below
        // cannot suspend. Their empty ScrambledReceived case is there only because std::visit must
        // cover each alternative.
        if (auto* received = std::get_if<ScrambledReceived>(&*event)) {
            co_await take_packet(std::move(*received), *peers, database, min_pow_bits);
            continue;
        }
        std::visit(Overloaded{
                       [&](const PeerConnected& e) { log.info("Peer connected: {}", format_socket_address(e.addr)); },
                       [&](const PeerDisconnected& e) {
                           log.info("Peer disconnected: {}", format_socket_address(e.addr));
                       },
                       [&](const BroadcastScrambledEvent& e) { broadcast(e.packet, *peers); },
                       [](const ScrambledReceived&) {},
                   },
                   *event);
    }
}

}  // namespace quorl::network
