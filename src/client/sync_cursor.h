#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "client/limits.h"
#include "data/bytes.h"
#include "data/scrambled_message.h"

namespace quorl::client {

// How far a client has synced with one node. A node orders its answers by received_at and then
// packet_seed, so (received_at, last_seed) is an exact position in them: the next page asks for
// what follows it (`after_seed`), and a crowded second is neither repeated nor stepped over.
// A second can still fill after the node answered, with seeds below the last one taken. So
// until a request made once the node's clock has surely passed that second (kSecondSettles
// after the cursor reached it) has read it again from its start, each Sync starts at the
// beginning of the cursor's second and drops the seeds already taken there.
struct SyncCursor {
    std::int32_t received_at = 0;
    std::optional<data::Bytes32> last_seed = std::nullopt;  // the greatest seed taken at received_at
    std::set<data::Bytes32> seeds_at_cursor = {};          // taken at received_at, at most kMaxSeedsAtCursor
    std::int64_t reached_at = 0;              // our clock (Unix seconds) when received_at was reached
    bool settled = false;                     // received_at was read again after it had passed
    // The node's storage position, once the node answered by it. Pages then go by it alone, and
    // the node's clock (ahead, behind or stepped back) neither repeats nor hides a packet; the
    // time position above stays where it was, for a node that stops answering by row.
    std::optional<std::uint64_t> row = std::nullopt;
    // Set only on a cursor that has read nothing yet: the window, in seconds before the node's
    // own clock, that its first page asks for. A node's clock behind ours stamps its recent
    // packets before our window's start; judged by its clock they are still recent.
    std::optional<std::uint32_t> window_seconds = std::nullopt;
};

// The cursor of a node this client has not synced with yet: the display window and the clock
// skew margin before `now` (Unix seconds).
SyncCursor initial_cursor(std::int64_t now, std::chrono::seconds window = kDisplayWindow);

// The pages of one Sync with one node.
class SyncPager {
public:
    // `limit` is the request's limit (absent: the largest page).
    SyncPager(SyncCursor cursor, std::optional<std::uint32_t> limit, std::int64_t now);

    // The next request.
    std::int32_t since() const { return since_; }
    const std::optional<data::Bytes32>& after_seed() const { return after_; }
    std::uint32_t page_limit() const { return page_limit_; }

    // Drops from `page` the packets already taken at the cursor's second, moves the cursor over
    // the rest (never to a received_at beyond now plus the skew margin), and returns what is left,
    // in page order.
    std::vector<data::ScrambledMessage> take(std::vector<data::ScrambledMessage> page);

    // Whether another page should be asked: the last one was full, ended past where it was asked
    // from, and the page bound is not reached. Once false, cursor() is final.
    bool wants_more() const { return wants_more_; }

    const SyncCursor& cursor() const { return cursor_; }

private:
    SyncCursor cursor_;
    std::uint32_t request_limit_;
    std::int64_t now_;
    std::int64_t trusted_until_;
    std::int32_t started_at_;  // the cursor's second when the Sync began
    bool settles_ = false;     // this Sync rereads a second that has surely passed
    std::int32_t since_;
    std::optional<data::Bytes32> after_;
    std::uint32_t page_limit_;
    std::size_t pages_ = 0;
    bool wants_more_ = true;
};

}  // namespace quorl::client
