#include "client/sync_cursor.h"

#include <algorithm>
#include <limits>

#include "client/limits.h"

namespace quorl::client {

namespace {

std::int32_t clamp32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

SyncCursor initial_cursor(std::int64_t now) {
    return SyncCursor{clamp32(now - kDisplayWindow.count() - kClockSkewMargin.count()), {}};
}

SyncPager::SyncPager(SyncCursor cursor, std::optional<std::uint32_t> limit, std::int64_t now)
    : cursor_(std::move(cursor)),
      request_limit_(std::min(limit.value_or(kLargestSyncPage), kLargestSyncPage)),
      trusted_until_(now + kClockSkewMargin.count()),
      since_(clamp32(std::int64_t{cursor_.received_at} - 1)),
      page_limit_(limit_for_known()) {}

// The known packets of the cursor's second come first in an answer from just before it, so a
// page must hold them as well as `limit` new ones.
std::uint32_t SyncPager::limit_for_known() const {
    if (request_limit_ == 0) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(std::size_t{request_limit_} + cursor_.seeds_at_cursor.size(), kLargestSyncPage));
}

std::vector<data::ScrambledMessage> SyncPager::take(std::vector<data::ScrambledMessage> page) {
    ++pages_;
    const bool full = page_limit_ > 0 && page.size() >= page_limit_;
    const std::int32_t before = cursor_.received_at;

    std::vector<data::ScrambledMessage> fresh;
    fresh.reserve(page.size());
    std::optional<std::int32_t> newest;
    for (auto& packet : page) {
        if (packet.received_at == before && cursor_.seeds_at_cursor.contains(packet.packet_seed)) continue;
        // A node that stamped a packet wrongly (far ahead of our clock) must not make us skip
        // everything it receives before that time.
        if (packet.received_at && *packet.received_at <= trusted_until_ &&
            (!newest || *packet.received_at > *newest)) {
            newest = packet.received_at;
        }
        fresh.push_back(std::move(packet));
    }
    const bool advanced = newest && *newest > before;
    if (advanced) {
        cursor_.received_at = *newest;
        cursor_.seeds_at_cursor.clear();
    }
    for (const auto& packet : fresh) {
        // Bounded: a node that keeps inventing packets at one second cannot grow it further.
        if (packet.received_at == cursor_.received_at && cursor_.seeds_at_cursor.size() < kLargestSyncPage) {
            cursor_.seeds_at_cursor.insert(packet.packet_seed);
        }
    }

    wants_more_ = false;
    if (!full || pages_ >= kMaxSyncPagesPerRequest) return fresh;
    if (advanced) {
        stall_ = Stall::None;
        since_ = clamp32(std::int64_t{cursor_.received_at} - 1);
        page_limit_ = limit_for_known();
        wants_more_ = true;
    } else if (stall_ == Stall::None && page_limit_ < kLargestSyncPage) {
        // The cursor's second holds more than a page: ask the same again with the largest page.
        stall_ = Stall::Widened;
        page_limit_ = kLargestSyncPage;
        wants_more_ = true;
    } else if (stall_ != Stall::SteppedOver) {
        // Even the largest page cannot hold that second: go on after it rather than stop here.
        stall_ = Stall::SteppedOver;
        since_ = cursor_.received_at;
        page_limit_ = request_limit_;
        wants_more_ = true;
    }
    return fresh;
}

}  // namespace quorl::client
