// The cap's frontier: a packet ranks below it when its age plus the credit for its work is at
// most the greatest keep order the cap deleted.
#include "data/cap_frontier.h"

#include <gtest/gtest.h>

#include "data/packet_work.h"

namespace quorl::data {
namespace {

TEST(CapFrontier, APacketRanksBelowWhenItsKeepOrderIsAtMostTheDeletedOnes) {
    constexpr std::int64_t kDeletedAt = 1'800'000'000;
    constexpr std::int64_t kDay = kKeepCreditPerWorkBit.count();
    CapFrontier frontier;
    EXPECT_FALSE(frontier.ranks_below(0, 0));  // nothing deleted yet: nothing refused
    Bytes32 gone{};
    gone[0] = 7;
    // The greatest of a batch counts, whichever batch came first.
    frontier.deleted({gone}, keep_order(kDeletedAt, 24));
    frontier.deleted({}, keep_order(kDeletedAt - kDay, 24));
    const struct {
        const char* name;
        std::int64_t first_seen;
        unsigned work_bits;
        bool below;
    } cases[] = {
        {"as old as the last deleted, as much work", kDeletedAt, 24, true},
        {"a second younger", kDeletedAt + 1, 24, false},
        {"a day older with one bit more", kDeletedAt - kDay, 25, true},
        {"a day older with two bits more", kDeletedAt - kDay, 26, false},
        {"far older, far less work", kDeletedAt - 30 * kDay, 8, true},
    };
    for (const auto& c : cases) EXPECT_EQ(frontier.ranks_below(c.first_seen, c.work_bits), c.below) << c.name;
    EXPECT_TRUE(frontier.declined(gone));
    frontier.clear();
    EXPECT_FALSE(frontier.declined(gone));
    EXPECT_FALSE(frontier.ranks_below(kDeletedAt - 30 * kDay, 8));
}

}  // namespace
}  // namespace quorl::data
