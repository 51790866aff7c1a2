#pragma once

#include <memory>

#include "network/node_server.h"
#include "api/routes.h"

namespace quorl::app {

// The onion service's view of the node: packets newly stored through /submit are relayed to
// every peer link, and /peers lists the onion addresses that connected peers announced.
std::shared_ptr<const api::ApiHandlers> node_api_handlers(
    QueueSender<network::NodeCommand> node_commands);

}  // namespace quorl::app
