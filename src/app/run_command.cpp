/*
 * Hands a parsed command's arguments to the matching role and ends when that role does, letting
 * its exceptions through.
 */
#include "app/roles.h"

namespace quorl::app {

boost::asio::awaitable<void> run_command(Command command) {
    if (auto* node = std::get_if<NodeArgs>(&command)) {
        co_await run_node(std::move(*node));
    } else if (auto* connect = std::get_if<ClientConnectArgs>(&command)) {
        co_await run_client_connect(std::move(*connect));
    } else if (auto* host = std::get_if<ClientHostArgs>(&command)) {
        co_await run_client_host(std::move(*host));
    } else {
        // The last alternative is assumed, not tested: any other type reaching this branch makes
        // std::get throw.
        co_await run_client_tui(std::get<ClientTuiArgs>(std::move(command)));
    }
}

}  // namespace quorl::app
