#include "client/sync_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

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
    EXPECT_EQ(pager.after_seed(), std::nullopt);
    EXPECT_EQ(pager.page_limit(), 100u);
    EXPECT_EQ(SyncPager(cursor, std::nullopt, kNow).page_limit(), client::kLargestSyncPage);
}

// What a node answers to the pager's next request: after (since, after_seed), ordered by
// received_at and then seed, at most the page limit.
std::vector<data::ScrambledMessage> answer(const std::vector<data::ScrambledMessage>& held, const SyncPager& pager) {
    std::vector<data::ScrambledMessage> out;
    for (const auto& p : held) {
        const std::int32_t at = *p.received_at;
        if (at > pager.since() || (pager.after_seed() && at == pager.since() && p.packet_seed > *pager.after_seed())) {
            out.push_back(p);
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.received_at, a.packet_seed) < std::tie(b.received_at, b.packet_seed);
    });
    out.resize(std::min<std::size_t>(out.size(), pager.page_limit()));
    return out;
}

// One Sync: pages until the pager stops; what it handed out, and the cursor it leaves.
std::vector<data::ScrambledMessage> one_sync(const std::vector<data::ScrambledMessage>& held,
                                             client::SyncCursor& cursor, std::uint32_t limit) {
    SyncPager pager(cursor, limit, kNow);
    std::vector<data::ScrambledMessage> out;
    do {
        auto fresh = pager.take(answer(held, pager));
        out.insert(out.end(), fresh.begin(), fresh.end());
    } while (pager.wants_more());
    cursor = pager.cursor();
    return out;
}

TEST(SyncCursor, AFullPageContinuesRightAfterItsLastPacket) {
    auto held = make_packets(15, [](std::size_t i) { return static_cast<std::int32_t>(kNow - 100 + i / 4); });
    SyncPager pager(client::initial_cursor(kNow), 10, kNow);
    auto page = answer(held, pager);
    auto fresh = pager.take(page);
    EXPECT_EQ(fresh, page);
    ASSERT_TRUE(pager.wants_more());
    EXPECT_EQ(pager.cursor().received_at, kNow - 98);
    EXPECT_EQ(pager.cursor().seeds_at_cursor.size(), 2u);
    EXPECT_EQ(pager.since(), kNow - 98);
    EXPECT_EQ(pager.after_seed(), page.back().packet_seed);
    EXPECT_EQ(pager.page_limit(), 10u);

    fresh = pager.take(answer(held, pager));
    EXPECT_EQ(fresh.size(), 5u);
    EXPECT_FALSE(pager.wants_more());  // not a full page
    EXPECT_FALSE(pager.cursor().settled);  // the newest second may still be filling
    EXPECT_EQ(pager.cursor().received_at, kNow - 97);
}

// 3,000 packets in one second, a page of 100 and 16 pages per Sync: every packet comes out
// exactly once over a few Syncs, and one that arrives later in that second with a smaller seed
// than any taken is still fetched, alone.
TEST(SyncCursor, ACrowdedSecondComesOutExactlyOnceAndLateArrivalsAreFetched) {
    constexpr auto second = static_cast<std::int32_t>(kNow - 50);
    auto held = make_packets(3000, [](std::size_t) { return second; });
    auto cursor = client::initial_cursor(kNow);
    std::vector<data::ScrambledMessage> seen;
    for (int sync = 0; sync < 10; ++sync) {
        auto got = one_sync(held, cursor, 100);
        if (got.empty()) break;
        seen.insert(seen.end(), got.begin(), got.end());
    }
    std::set<data::Bytes32> distinct;
    for (const auto& p : seen) distinct.insert(p.packet_seed);
    EXPECT_EQ(seen.size(), 3000u);
    EXPECT_EQ(distinct.size(), 3000u);

    auto late = make_packets(1, [](std::size_t) { return second; });
    late[0].packet_seed = data::Bytes32{};  // below every seed taken
    held.push_back(late[0]);
    EXPECT_EQ(one_sync(held, cursor, 100), late);
    EXPECT_TRUE(one_sync(held, cursor, 100).empty());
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
        pager.take(make_packets(pager.page_limit(), [&](std::size_t) { return stamp; }));
        ++stamp;
        ++pages;
    } while (pager.wants_more() && pages < 1000);
    EXPECT_EQ(pages, client::kMaxSyncPagesPerRequest);
    // The node's newest second when the pages stopped may still be filling: the next Sync reads
    // it again from its start.
    EXPECT_FALSE(pager.cursor().settled);
    SyncPager next(pager.cursor(), 1, kNow);
    EXPECT_EQ(next.since(), pager.cursor().received_at - 1);
    EXPECT_EQ(next.after_seed(), std::nullopt);
}

// A second is read again from its start until one reading began after it had surely passed on
// the node; from then on a Sync starts right after the last packet taken.
TEST(SyncCursor, ASecondIsReadAgainUntilItHasPassed) {
    constexpr auto second = static_cast<std::int32_t>(kNow - 5);
    auto held = make_packets(3, [](std::size_t) { return second; });
    auto cursor = client::initial_cursor(kNow);
    EXPECT_EQ(one_sync(held, cursor, 100).size(), 3u);
    EXPECT_EQ(cursor.reached_at, kNow);
    EXPECT_FALSE(cursor.settled);

    const struct {
        std::int64_t now;
        bool rereads;
        bool settled_after;
    } steps[] = {
        {kNow + 1, true, false},  // the node's clock may still be in that second
        {kNow + 2, true, true},   // it has left it: this reading is the last
        {kNow + 3, false, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        SyncPager pager(cursor, 100, step.now);
        EXPECT_EQ(pager.since(), step.rereads ? second - 1 : second);
        EXPECT_EQ(pager.after_seed().has_value(), !step.rereads);
        EXPECT_TRUE(pager.take(answer(held, pager)).empty());
        EXPECT_FALSE(pager.wants_more());
        cursor = pager.cursor();
        EXPECT_EQ(cursor.settled, step.settled_after);
    }
    // A packet of a later second starts the same again for that second.
    auto later = make_packets(1, [](std::size_t) { return second + 1; });
    held.push_back(later[0]);
    SyncPager pager(cursor, 100, kNow + 4);
    EXPECT_EQ(pager.take(answer(held, pager)), later);
    EXPECT_FALSE(pager.cursor().settled);
    EXPECT_EQ(pager.cursor().reached_at, kNow + 4);
}

}  // namespace
}  // namespace quorl::testing
