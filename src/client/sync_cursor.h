#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "data/bytes.h"
#include "data/scrambled_message.h"

namespace quorl::client {

// How far a client has synced with one node: the newest received_at it has taken from that node
// and the seeds it already took at that second. The next request asks from just before it,
// because a second can hold packets that arrived after the last request.
struct SyncCursor {
    std::int32_t received_at = 0;
    std::set<data::Bytes32> seeds_at_cursor;
};

// The cursor of a node this client has not synced with yet: the display window and the clock
// skew margin before `now` (Unix seconds).
SyncCursor initial_cursor(std::int64_t now);

// The pages of one Sync with one node. A page that makes no progress (every packet at or before
// the cursor's second) is followed at most by one request with the largest page and then one
// from after that second, so a crowded second can neither stop the cursor nor loop.
class SyncPager {
public:
    // `limit` is the request's limit (absent: the largest page).
    SyncPager(SyncCursor cursor, std::optional<std::uint32_t> limit, std::int64_t now);

    std::int32_t since() const { return since_; }
    std::uint32_t page_limit() const { return page_limit_; }

    // Drops from `page` the packets already taken at the cursor's second, moves the cursor over
    // the rest (never to a received_at beyond now plus the skew margin), and returns what is left,
    // in page order.
    std::vector<data::ScrambledMessage> take(std::vector<data::ScrambledMessage> page);

    // Whether another page should be asked, given the size of the answer `take` just saw.
    bool wants_more() const { return wants_more_; }

    const SyncCursor& cursor() const { return cursor_; }

private:
    std::uint32_t limit_for_known() const;

    SyncCursor cursor_;
    std::uint32_t request_limit_;
    std::int64_t trusted_until_;
    std::int32_t since_;
    std::uint32_t page_limit_;
    std::size_t pages_ = 0;
    // What follows a full page that did not move the cursor: the same request with the largest
    // page, then one from after the cursor's second, then nothing.
    enum class Stall { None, Widened, SteppedOver } stall_ = Stall::None;
    bool wants_more_ = true;
};

}  // namespace quorl::client
