#pragma once

#include <memory>

#include "api/routes.h"
#include "data/database.h"
#include "network/links/node_server.h"
#include "tor/onion_service.h"

namespace quorl::app {

// The onion service's view of the node: /submit hands packets to the node's packet intake
// (which stores and relays them), /sync reads the node's database, and /peers lists the onion
// addresses that connected peers announced.
std::shared_ptr<const api::ApiHandlers> node_api_handlers(const network::NodeServer& server,
                                                          std::shared_ptr<data::Database> database);

// The onion service's streams served as the HTTP API over `handlers`: the one place where the
// transport (tor/) meets the API (api/).
tor::OnionStreamServer api_stream_server(std::shared_ptr<const api::ApiHandlers> handlers);

}  // namespace quorl::app
