#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "network/links/link_context.h"
#include "network/links/node_command.h"
#include "network/links/peer_table.h"
#include "util/queue.h"

namespace quorl::network {

// The node server's command task: one command at a time, in arrival order, until Shutdown or
// until every command sender is gone.
boost::asio::awaitable<void> run_command_task(QueueReceiver<NodeCommand> commands, std::shared_ptr<PeerTable> peers,
                                              std::shared_ptr<OnionAddressSlot> onion_address);

}  // namespace quorl::network
