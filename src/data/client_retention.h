#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "data/database.h"

namespace quorl::data {

// What a client keeps. Packets serve only to rebuild messages of the display window.
struct ClientRetention {
    // Packets received longer ago than window + grace are dropped, assembled or not.
    std::chrono::seconds packet_window{7200};
    std::chrono::seconds packet_grace{86400};
    // Messages first stored longer ago than this go, whatever their own stamps say: one day by
    // default, for a two-hour view (the client's settings keep it no shorter than its window).
    std::chrono::seconds message_age{86400};
};

// Rows one deletion transaction handles at most, and transactions one round runs at most of
// each kind: a round stays short beside the client's other work and resumes where it stopped.
inline constexpr std::size_t kClientPruneBatch = 500;
inline constexpr std::size_t kClientPruneBatchesPerRound = 20;

struct ClientPruneRound {
    std::size_t assembled_packets = 0;  // packets of messages already stored
    std::size_t stale_packets = 0;      // received before the window and its grace
    std::size_t old_messages = 0;
    std::int64_t last_message_row = 0;  // messages up to this row had their packets dropped
    bool more = false;                  // a kind stopped at its round bound: run again soon
};

// One round over the client's store at `now` (Unix seconds): the packets of messages stored
// after row `after_message_row` (their four seeds derive from the message's proof of work),
// packets past the window and its grace, and old messages. Each batch is a transaction of its
// own. Throws the database's error; what earlier batches deleted stays deleted.
boost::asio::awaitable<ClientPruneRound> prune_client_store(Database& database, std::int64_t now,
                                                             std::int64_t after_message_row,
                                                             ClientRetention retention = {});

}  // namespace quorl::data
