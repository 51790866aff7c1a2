#include "client/node_liveness.h"

#include <gtest/gtest.h>

namespace quorl::client {
namespace {

using namespace std::chrono_literals;
using Clock = NodeLiveness::Clock;

const Clock::time_point t0{};

TEST(NodeLiveness, AFailedNodeRestsLongerForEachFailureInARowUntilItAnswers) {
    NodeLiveness liveness;
    const std::vector<std::string> nodes{"a", "b", "c"};
    EXPECT_EQ(liveness.awake(nodes, t0), nodes);

    liveness.failed("b", t0);
    EXPECT_TRUE(liveness.resting("b", t0 + kFirstNodeRest - 1s));
    EXPECT_EQ(liveness.awake(nodes, t0 + 1s), (std::vector<std::string>{"a", "c"}));
    // Another request that was under way when it failed does not lengthen the rest.
    liveness.failed("b", t0 + 1s);
    EXPECT_FALSE(liveness.resting("b", t0 + kFirstNodeRest));

    // Failing again after the rest: twice as long, and so on up to the longest rest.
    auto now = t0 + kFirstNodeRest;
    liveness.failed("b", now);
    EXPECT_TRUE(liveness.resting("b", now + 2 * kFirstNodeRest - 1s));
    EXPECT_FALSE(liveness.resting("b", now + 2 * kFirstNodeRest));
    for (int i = 0; i < 20; ++i) {
        now += kLongestNodeRest;
        liveness.failed("b", now);
    }
    EXPECT_TRUE(liveness.resting("b", now + kLongestNodeRest - 1s));
    EXPECT_FALSE(liveness.resting("b", now + kLongestNodeRest));

    // One answer ends the rest and the streak: the next failure rests the first length again.
    liveness.succeeded("b");
    EXPECT_FALSE(liveness.resting("b", now));
    liveness.failed("b", now);
    EXPECT_FALSE(liveness.resting("b", now + kFirstNodeRest));
}

TEST(NodeLiveness, ANodeFailingForAnHourIsDroppedAndForgotten) {
    NodeLiveness liveness;
    liveness.set_bootstrap("boot");
    liveness.remember({"a", "b", "c", "boot"});
    const std::vector<std::string> known{"a", "b", "c", "boot"};
    liveness.failed("a", t0);
    liveness.failed("b", t0);
    liveness.failed("boot", t0);
    // "b" answered once in between: its hour starts again at its next failure.
    liveness.succeeded("b");
    liveness.failed("b", t0 + 30min);
    // Failures keep coming during the hour; the first one counts.
    for (auto at = t0 + 5min; at < t0 + kDropFailingNodeAfter; at += 5min) liveness.failed("a", at);

    EXPECT_TRUE(liveness.drop_long_failing(known, t0 + kDropFailingNodeAfter - 1s).empty());
    EXPECT_EQ(liveness.drop_long_failing(known, t0 + kDropFailingNodeAfter),
              (std::vector<std::string>{"a", "boot"}));
    // Gone from those a rediscovery asks, except the bootstrap address, which is always asked.
    EXPECT_EQ(liveness.rediscovery_start(), (std::vector<std::string>{"b", "c", "boot"}));
    // Found again later, a dropped node starts with a clean record.
    EXPECT_FALSE(liveness.resting("a", t0 + kDropFailingNodeAfter));
    EXPECT_TRUE(liveness.drop_long_failing(known, t0 + kDropFailingNodeAfter + 1s).empty());
    EXPECT_EQ(liveness.drop_long_failing(known, t0 + 30min + kDropFailingNodeAfter),
              (std::vector<std::string>{"b"}));
}

TEST(NodeLiveness, RediscoveryWhenEveryKnownNodeRestsWithAGrowingPause) {
    NodeLiveness liveness;
    const std::vector<std::string> known{"a", "b"};
    // Nothing to ask yet: no bootstrap address and no node known before.
    liveness.failed("a", t0);
    liveness.failed("b", t0);
    EXPECT_FALSE(liveness.rediscovery_due(known, t0));

    liveness.set_bootstrap("boot");
    liveness.remember({"a", "b"});
    liveness.remember({"c", "a"});  // known again: moves to the newest end
    EXPECT_EQ(liveness.rediscovery_start(), (std::vector<std::string>{"b", "c", "a", "boot"}));

    // One awake node is enough not to look further.
    EXPECT_FALSE(liveness.rediscovery_due({"a", "b", "c"}, t0));
    EXPECT_TRUE(liveness.rediscovery_due(known, t0));
    // An empty known list (start-up found nobody) asks again as well.
    EXPECT_TRUE(liveness.rediscovery_due({}, t0));

    // Finding nobody pauses the next try, the pause doubling up to the longest.
    auto now = t0;
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRediscoveryPause);
    for (int i = 0; i < 8; ++i) {
        liveness.rediscovered(false, now);
        EXPECT_FALSE(liveness.rediscovery_due({}, now + pause - 1s)) << i;
        EXPECT_TRUE(liveness.rediscovery_due({}, now + pause)) << i;
        now += pause;
        pause = std::min<Clock::duration>(pause * 2, kLongestRediscoveryPause);
    }
    // Finding a node resets it.
    liveness.rediscovered(true, now);
    EXPECT_TRUE(liveness.rediscovery_due({}, now));
}

TEST(NodeLiveness, MemoryIsBounded) {
    NodeLiveness liveness;
    for (std::size_t i = 0; i < kMaxRememberedNodes + 5; ++i) liveness.remember({"n" + std::to_string(i)});
    auto start = liveness.rediscovery_start();
    ASSERT_EQ(start.size(), kMaxRememberedNodes);
    EXPECT_EQ(start.front(), "n5");
    EXPECT_EQ(start.back(), "n" + std::to_string(kMaxRememberedNodes + 4));

    // The node that failed longest ago is forgotten first: it is awake again.
    for (std::size_t i = 0; i <= kMaxTrackedNodes; ++i) {
        liveness.failed("f" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    }
    const auto later = t0 + 1s;
    EXPECT_FALSE(liveness.resting("f0", later));
    EXPECT_TRUE(liveness.resting("f1", later));
    EXPECT_TRUE(liveness.resting("f" + std::to_string(kMaxTrackedNodes), later));
}

}  // namespace
}  // namespace quorl::client
