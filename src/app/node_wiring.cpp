/*
 * Connects the node's intake, command channel and database to the HTTP API, and that API to the
 * onion service's streams. The handlers take what they need from the server once, when they are
 * built, and keep no reference to the server itself. Packets go straight to the intake, whereas a
 * peer listing is a question sent to the node and awaited.
 */
#include "app/node_wiring.h"

#include <boost/asio/this_coro.hpp>

#include "api/http_server_listener.h"
#include "network/relay/intake.h"
#include "util/oneshot.h"

namespace quorl::app {

std::shared_ptr<const api::ApiHandlers> node_api_handlers(const network::NodeServer& server,
                                                          std::shared_ptr<data::Database> database) {
    auto handlers = std::make_shared<api::ApiHandlers>();
    handlers->database = std::move(database);
    handlers->submit = [intake = server.intake()](data::ScrambledMessage packet) {
        return network::submit_to_intake(intake, std::move(packet), network::IntakeSource::Submit);
    };
    // The coroutine reads `node_commands` from the lambda object, so the handlers must stay alive
    // until a call to it has finished.
    handlers->peers = [node_commands = server.command_sender()]()
        -> boost::asio::awaitable<std::vector<api::TorPeerInfo>> {
        auto executor = co_await boost::asio::this_coro::executor;
        // The reply half travels with the command and the answer half stays here. If the command
        // cannot be sent or no answer comes, the caller gets an empty list, not an error.
        auto [reply, answer] = make_oneshot<std::vector<network::PeerEntry>>(executor);
        std::vector<api::TorPeerInfo> peers;
        if (!node_commands.send(network::GetPeers{std::move(reply)})) co_return peers;
        auto entries = co_await answer.receive();
        if (!entries) co_return peers;
        // Only onion addresses are listed: an IP address never leaves the node this way.
        for (auto& entry : *entries) {
            if (!entry.onion_address || entry.onion_address->empty()) continue;
            peers.push_back(api::TorPeerInfo{"", std::nullopt, std::move(entry.onion_address)});
        }
        co_return peers;
    };
    return handlers;
}

tor::OnionStreamServer api_stream_server(std::shared_ptr<const api::ApiHandlers> handlers) {
    return [handlers = std::move(handlers)](boost::asio::local::stream_protocol::acceptor& acceptor) {
        return api::accept_http_streams(acceptor, handlers);
    };
}

}  // namespace quorl::app
