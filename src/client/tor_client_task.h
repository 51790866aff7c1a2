#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/tor_client.h"
#include "client/node_view.h"
#include "client/tor_client_request.h"
#include "client/limits.h"
#include "data/client_retention.h"
#include "data/database.h"
#include "data/proof_of_work.h"

namespace quorl::client {

// Makes the task's Tor client; throws quorl::Error when tor cannot start.
using TorClientConnector = std::function<boost::asio::awaitable<api::TorClientHandle>()>;

struct TorClientTaskOptions {
    // Where Sync stores packets; null makes every Sync that gets packets fail with
    // "Database not initialized".
    std::shared_ptr<data::Database> database;
    // Progress of the proof-of-work search of each Submit, called on a pool thread.
    data::PowProgressCallback pow_progress;
    // When set, updated after every request (the screen shows which node is in use).
    SharedNodeView node_view;
    // The message window: where the cursor of a node new to this client starts.
    std::chrono::seconds message_window = kDisplayWindow;
    // What the client's store keeps (pruned as Syncs go).
    data::ClientRetention retention;
    // Told why tor could not start (the text logged as "Failed to initialize Tor client: {}"),
    // so that the role can show it where the user looks, whatever the log sink is by then.
    std::function<void(const std::string& reason)> start_failed;
};

// Spawns the Tor client task on `executor` (the runtime's io context): it starts a tor with
// init_tor_client(dir), then serves requests one at a time in arrival order until Shutdown or until every sender is gone.
// If tor cannot start it logs "Failed to initialize Tor client: {}" and ends, so every ask
// fails with "Tor client task has shut down".
TorClientSender spawn_tor_client_task(boost::asio::any_io_executor executor, std::string dir,
                                      TorClientTaskOptions options);

// The same over a Tor client made by `connect` (for example tor_client_for_socks in tests).
TorClientSender spawn_tor_client_task(boost::asio::any_io_executor executor, TorClientConnector connect,
                                      TorClientTaskOptions options);

}  // namespace quorl::client
