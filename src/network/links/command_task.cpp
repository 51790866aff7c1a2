/*
 * Carries out queued commands one after another against the shared peer table and address slot.
 * Control stays in one loop, so a command's work is finished before the next is received.
 */
#include "network/links/command_task.h"

#include "network/wire/wire_encode.h"
#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

boost::asio::awaitable<void> run_command_task(QueueReceiver<NodeCommand> commands, std::shared_ptr<PeerTable> peers,
                                              std::shared_ptr<OnionAddressSlot> onion_address) {
    auto& log = log::target(log::kNetworkServer);
    while (auto command = co_await commands.receive()) {
        if (auto* set = std::get_if<SetOnionAddress>(&*command)) {
            log.info("Setting onion address: {}", set->address);
            // Stored before the links are walked, so a link that reads the slot from here on gets
            // the new address even if the walk misses it.
            onion_address->set(set->address);
            auto frame = std::make_shared<const std::string>(
                wire::encode_frame(wire::Client{wire::AnnounceOnionAddress{set->address}}));
            for (const auto& link : peers->links()) {
                if (link.block_relay) continue;  // says nothing about addresses either way
                PushResult result = link.sender.push(frame);
                // A failed push costs only that peer the announcement; the loop goes on to the
                // others.
                if (result != PushResult::Queued) {
                    log.warn("Failed to announce onion address to peer {}: {}",
                             format_socket_address(link.addr), push_error_text(result));
                }
            }
        } else if (auto* get = std::get_if<GetPeers>(&*command)) {
            get->reply.send(peers->snapshot());
        } else {
            // Shutdown is the only alternative left here; a new NodeCommand type without its own
            // branch would also end the task.
            log.info("Node server shutting down via command");
            co_return;
        }
    }
}

}  // namespace quorl::network
