#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "data/database.h"
#include "data/scrambled_message.h"
#include "network/relay/intake_outcome.h"
#include "network/relay/node_event.h"
#include "network/links/peer_table.h"
#include "util/queue.h"

namespace quorl::network {

class SeenSeeds;
class FetchTable;

// What the intake shares with the links: the filter of seeds it holds (filled after each
// commit; a peer's packet found there is known without a hash or a lookup) and the fetches in
// flight (each settled once the intake is done with its packet). Either may be null.
struct IntakeShared {
    std::shared_ptr<SeenSeeds> seen;
    std::shared_ptr<FetchTable> fetches;
};

// Packets the intake stores in one transaction at most. It takes whatever is waiting up to
// this many; a lone packet is stored at once, without waiting for others.
inline constexpr std::size_t kMaxIntakeBatch = 512;

// The node's one packet intake task, fed by every source (peer links, catch-up answers,
// /submit). It checks each packet (format, then proof of work: `peer_min_pow_bits` for peers,
// the minimum read anew for each /submit packet), stores what passes in one transaction per
// batch, and only after the commit relays the newly stored packets to every link but the one
// they came over and answers the packets' replies. When the store fails (a full disk, a write
// error, no database) the valid packets are still relayed, once each and not when already
// stored here, and answered StoreFailed; the failure is logged when it begins and when storing
// works again, and every later batch tries to store again. Runs until every event sender is gone.
boost::asio::awaitable<void> run_intake(QueueReceiver<NodeEvent> events, std::shared_ptr<PeerTable> peers,
                                        std::shared_ptr<data::Database> database, std::uint8_t peer_min_pow_bits,
                                        IntakeShared shared = {});

// Hands one packet to the intake and waits for its outcome: a rejection at once, Stored or
// Known only once the packet is on disk. A stopped intake gives StoreFailed.
boost::asio::awaitable<IntakeResult> submit_to_intake(const QueueSender<NodeEvent>& intake,
                                                      data::ScrambledMessage packet, IntakeSource source,
                                                      std::uint64_t origin_link = 0);

}  // namespace quorl::network
