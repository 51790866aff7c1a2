#include "client/sync_cursor.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "client/limits.h"

namespace quorl::client {

namespace {

std::int32_t clamp32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A position in a node's answer order. No seed sorts before every seed of its second.
struct Position {
    std::int64_t received_at = 0;
    std::optional<data::Bytes32> seed;

    bool operator<(const Position& other) const {
        return std::tie(received_at, seed) < std::tie(other.received_at, other.seed);
    }
};

}  // namespace

SyncCursor initial_cursor(std::int64_t now, std::chrono::seconds window) {
    const std::int64_t seconds = window.count() + kClockSkewMargin.count();
    return SyncCursor{clamp32(now - seconds), std::nullopt, {}, 0, false, std::nullopt,
                      static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                          seconds, 0, std::numeric_limits<std::uint32_t>::max()))};
}

SyncPager::SyncPager(SyncCursor cursor, std::optional<std::uint32_t> limit, std::int64_t now)
    : cursor_(std::move(cursor)),
      request_limit_(std::min(limit.value_or(kLargestSyncPage), kLargestSyncPage)),
      now_(now),
      trusted_until_(now + kClockSkewMargin.count()),
      started_at_(cursor_.received_at) {
    if (cursor_.settled && cursor_.last_seed) {
        since_ = cursor_.received_at;
        after_ = cursor_.last_seed;
        page_limit_ = request_limit_;
    } else {
        // From the start of the cursor's second: its known packets come first, so the page
        // holds them as well as `limit` new ones.
        settles_ = now >= cursor_.reached_at + kSecondSettles.count();
        since_ = clamp32(std::int64_t{cursor_.received_at} - 1);
        page_limit_ = request_limit_ == 0 ? 0
                                          : static_cast<std::uint32_t>(std::min<std::size_t>(
                                                std::size_t{request_limit_} + cursor_.seeds_at_cursor.size(),
                                                kLargestSyncPage));
    }
}

std::vector<data::ScrambledMessage> SyncPager::take(std::vector<data::ScrambledMessage> page) {
    ++pages_;
    const bool full = page_limit_ > 0 && page.size() >= page_limit_;
    const Position asked{since_, after_};

    // Where the page ends, trusted or not: the next page follows it.
    std::optional<Position> end;
    for (const auto& packet : page) {
        if (!packet.received_at) continue;
        const Position at{*packet.received_at, packet.packet_seed};
        if (!end || *end < at) end = at;
    }

    std::vector<data::ScrambledMessage> fresh;
    fresh.reserve(page.size());
    for (auto& packet : page) {
        if (packet.received_at == cursor_.received_at && cursor_.seeds_at_cursor.contains(packet.packet_seed)) {
            continue;
        }
        fresh.push_back(std::move(packet));
    }

    // The cursor moves over trusted packets only: a node that stamped a packet far ahead of our
    // clock must not make us skip everything it receives before that time.
    for (const auto& packet : fresh) {
        if (!packet.received_at || *packet.received_at > trusted_until_) continue;
        const std::int32_t at = *packet.received_at;
        if (at < cursor_.received_at) continue;
        if (at > cursor_.received_at) {
            cursor_.received_at = at;
            cursor_.seeds_at_cursor.clear();
            cursor_.last_seed.reset();
            cursor_.reached_at = now_;
            cursor_.settled = false;
        }
        // Bounded: past it, an open second asked again repeats packets rather than grow this.
        if (cursor_.seeds_at_cursor.size() < kMaxSeedsAtCursor) cursor_.seeds_at_cursor.insert(packet.packet_seed);
        if (!cursor_.last_seed || *cursor_.last_seed < packet.packet_seed) cursor_.last_seed = packet.packet_seed;
    }

    const bool progressed = end && asked < *end;
    wants_more_ = full && progressed && pages_ < kMaxSyncPagesPerRequest;
    if (wants_more_) {
        since_ = clamp32(end->received_at);
        after_ = end->seed;
        // While the pages go over what was taken before, they may as well be large.
        const Position cursor_at{cursor_.received_at, cursor_.last_seed};
        page_limit_ = *end < cursor_at ? kLargestSyncPage : request_limit_;
    } else if (settles_ && cursor_.received_at == started_at_) {
        // The second was read again after it had surely passed: nothing can join it any more.
        // (Also when the page bound cut that reading short: a second of more than the bound
        // allows is not read again forever.)
        cursor_.settled = true;
    }
    return fresh;
}

}  // namespace quorl::client
