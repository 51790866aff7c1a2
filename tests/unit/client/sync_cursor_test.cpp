#include "client/sync_cursor.h"

#include <gtest/gtest.h>

#include "client/limits.h"
#include "client/packet_maker.h"

namespace quorl::testing {
namespace {

using client::SyncPager;

constexpr std::int64_t kNow = 1'800'000'000;

TEST(SyncCursor, StartsTheDisplayWindowAndTheSkewMarginBeforeNow) {
    auto cursor = client::initial_cursor(kNow);
    EXPECT_EQ(cursor.received_at, kNow - 7200 - client::kClockSkewMargin.count());
    SyncPager pager(cursor, 100, kNow);
    EXPECT_EQ(pager.since(), cursor.received_at - 1);
    EXPECT_EQ(pager.page_limit(), 100u);
    EXPECT_EQ(SyncPager(cursor, std::nullopt, kNow).page_limit(), client::kLargestSyncPage);
}

TEST(SyncCursor, AFullPageMovesTheCursorAndAsksFromJustBeforeIt) {
    auto page = make_packets(10, [](std::size_t i) { return static_cast<std::int32_t>(kNow - 100 + i / 4); });
    SyncPager pager(client::initial_cursor(kNow), 10, kNow);
    auto fresh = pager.take(page);
    EXPECT_EQ(fresh, page);
    ASSERT_TRUE(pager.wants_more());
    EXPECT_EQ(pager.cursor().received_at, kNow - 98);
    EXPECT_EQ(pager.cursor().seeds_at_cursor.size(), 2u);
    EXPECT_EQ(pager.since(), kNow - 99);
    EXPECT_EQ(pager.page_limit(), 12u);  // room for the two known packets of that second

    // The next answer repeats those two first; only what is new comes out.
    auto next = make_packets(5, [](std::size_t) { return static_cast<std::int32_t>(kNow - 98); });
    std::vector<data::ScrambledMessage> answer{page[8], page[9], next[0], next[1], next[2]};
    fresh = pager.take(answer);
    EXPECT_EQ(fresh, (std::vector<data::ScrambledMessage>{next[0], next[1], next[2]}));
    EXPECT_FALSE(pager.wants_more());  // not a full page
    EXPECT_EQ(pager.cursor().seeds_at_cursor.size(), 5u);
}

TEST(SyncCursor, ACrowdedSecondIsWidenedThenSteppedOverThenLeft) {
    const auto second = static_cast<std::int32_t>(kNow - 50);
    auto crowd = make_packets(client::kLargestSyncPage, [second](std::size_t) { return second; });
    SyncPager pager(client::SyncCursor{second, {}}, 100, kNow);
    std::vector<data::ScrambledMessage> first(crowd.begin(), crowd.begin() + 100);
    pager.take(first);  // the cursor's second is full of packets it did not know
    ASSERT_TRUE(pager.wants_more());
    EXPECT_EQ(pager.since(), second - 1);
    EXPECT_EQ(pager.page_limit(), client::kLargestSyncPage);

    pager.take(crowd);
    ASSERT_TRUE(pager.wants_more());
    EXPECT_EQ(pager.since(), second);  // after that second
    EXPECT_EQ(pager.page_limit(), 100u);

    pager.take(first);  // a node that ignores since: no progress again
    EXPECT_FALSE(pager.wants_more());
}

TEST(SyncCursor, AReceivedAtBeyondTheSkewMarginNeverMovesTheCursor) {
    const auto skew = client::kClockSkewMargin.count();
    struct Case {
        std::int64_t stamp;
        std::int32_t cursor_after;
    };
    const auto start = static_cast<std::int32_t>(kNow - 100);
    std::vector<Case> cases = {
        {kNow - 10, static_cast<std::int32_t>(kNow - 10)},
        {kNow + skew, static_cast<std::int32_t>(kNow + skew)},
        {kNow + skew + 1, start},
        {std::int64_t{INT32_MAX}, start},
    };
    for (const auto& c : cases) {
        auto page = make_packets(1, [&](std::size_t) { return static_cast<std::int32_t>(c.stamp); });
        SyncPager pager(client::SyncCursor{start, {}}, 100, kNow);
        EXPECT_EQ(pager.take(page).size(), 1u) << c.stamp;  // kept all the same
        EXPECT_EQ(pager.cursor().received_at, c.cursor_after) << c.stamp;
    }
}

TEST(SyncCursor, FullPagesStopAtTheBound) {
    SyncPager pager(client::initial_cursor(kNow), 1, kNow);
    std::size_t pages = 0;
    auto stamp = static_cast<std::int32_t>(kNow - 7000);
    do {
        pager.take(make_packets(1 + pager.cursor().seeds_at_cursor.size(), [&](std::size_t) { return stamp; }));
        ++stamp;
        ++pages;
    } while (pager.wants_more() && pages < 1000);
    EXPECT_EQ(pages, client::kMaxSyncPagesPerRequest);
}

}  // namespace
}  // namespace quorl::testing
