#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/database.h"
#include "data/message.h"

namespace quorl::tui {

// Packet rows read from the local store per cycle.
inline constexpr std::uint32_t kScanRowsPerCycle = 1000;
// Chain links whose four packets are looked up in one query (four seeds each).
inline constexpr std::size_t kGroupLookupLinks = 256;

// Finds the messages that packets stored since the previous scan complete. It remembers the
// last row of the packet table it has looked at (rows only ever get larger ids), reads at most
// kScanRowsPerCycle newer rows received within the window, and for every chain link among them
// gathers that message's four packets by their derived seeds, so a message whose packets came
// in different cycles completes when its last packet arrives. A cycle thus costs what is new,
// never the whole window, and no complete message of the window is skipped however many
// packets the window holds: a backlog is worked off kScanRowsPerCycle rows per cycle.
class NewMessageScan {
public:
    struct Result {
        std::vector<data::Message> messages;
        std::int64_t next_row = 0;
        // The batch was full: more rows may wait after next_row.
        bool more = false;
    };

    // The messages completed by rows after the cursor; packets received at or before `since`
    // (Unix seconds) count as absent. Throws the database's error.
    boost::asio::awaitable<Result> scan(data::Database& database, std::int64_t since) const;

    // Moves the cursor past a scan whose messages are safely stored; a scan not committed is
    // read again next time.
    void commit(const Result& result) { last_row_ = result.next_row; }

    std::int64_t last_row() const { return last_row_; }

private:
    std::int64_t last_row_ = 0;
};

}  // namespace quorl::tui
