#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "network/link_context.h"
#include "network/node_event.h"
#include "network/peer_table.h"
#include "util/queue.h"

namespace quorl::network {

// The node's one packet intake task: checks every received packet (format and proof of work at
// `min_pow_bits`), stores it, and relays it to every link but the one it came over, and only
// when it was newly stored, so relays cannot loop. Runs until every event sender is gone.
boost::asio::awaitable<void> run_intake(QueueReceiver<NodeEvent> events, std::shared_ptr<PeerTable> peers,
                                        DatabaseHandle database, std::uint8_t min_pow_bits);

}  // namespace quorl::network
