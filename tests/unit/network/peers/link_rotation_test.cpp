// Which outgoing link is replaced for bringing nothing new, and which is not, on a time line of
// the test's own.

#include "network/peers/link_rotation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/socket_address.h"

namespace quorl::network {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::minutes;

// One link: its name (host 198.51.100.<n>), block-relay or not, minutes since it came up, and
// minutes since it last brought news (nothing: never).
struct LinkAt {
    int n;
    bool block_relay;
    int up_for;
    std::optional<int> news_ago;
};

std::vector<OutgoingActivity> activity_at(Clock::time_point now, const std::vector<LinkAt>& links) {
    std::vector<OutgoingActivity> out;
    for (const auto& l : links) {
        OutgoingActivity a;
        a.addr = *parse_socket_address("198.51.100." + std::to_string(l.n) + ":7337").endpoint;
        a.link_id = static_cast<std::uint64_t>(l.n);
        a.block_relay = l.block_relay;
        a.connected_at = now - minutes(l.up_for);
        if (l.news_ago) a.last_news = now - minutes(*l.news_ago);
        out.push_back(a);
    }
    return out;
}

TEST(LinkRotation, OnlyAStaleFullRelayLinkGoesWhileOthersBringNews) {
    static_assert(kStaleLinkAfter == minutes(25));
    struct Case {
        const char* name;
        std::vector<LinkAt> links;
        std::optional<int> rotated;  // n of the link closed
    };
    const std::vector<Case> cases = {
        {"silent for 30 min while another brought news", {{1, false, 60, 30}, {2, false, 60, 1}}, 1},
        {"never brought anything", {{1, false, 60, std::nullopt}, {2, false, 60, 1}}, 1},
        {"news from a block-relay link counts as the others' news",
         {{1, false, 60, 30}, {2, false, 60, 40}, {3, true, 60, 2}},
         2},
        {"the stalest of two goes", {{1, false, 60, 30}, {2, false, 60, 50}, {3, false, 60, 0}}, 2},
        {"a quiet network: nobody brought news", {{1, false, 60, 30}, {2, false, 60, 40}}, std::nullopt},
        {"news within 25 min keeps a link", {{1, false, 60, 24}, {2, false, 60, 1}}, std::nullopt},
        {"a link up for less than 25 min stays", {{1, false, 20, std::nullopt}, {2, false, 60, 1}}, std::nullopt},
        {"the only full-relay link stays", {{1, false, 60, 30}, {2, true, 60, 1}, {3, true, 60, 1}}, std::nullopt},
        {"block-relay links are never rotated", {{1, true, 60, std::nullopt}, {2, false, 60, 1}, {3, false, 60, 1}},
         std::nullopt},
        {"no links", {}, std::nullopt},
    };
    const auto now = Clock::time_point(std::chrono::hours(1000));
    for (const auto& c : cases) {
        LinkRotation rotation;
        auto due = rotation.due(activity_at(now, c.links), now);
        ASSERT_EQ(due.has_value(), c.rotated.has_value()) << c.name;
        if (due) {
            EXPECT_EQ(due->link_id, static_cast<std::uint64_t>(*c.rotated)) << c.name;
        }
    }
}

// At most one rotation per interval: a second stale link waits for the interval to pass.
TEST(LinkRotation, AtMostOneRotationPerInterval) {
    static_assert(kRotationInterval == minutes(10));
    LinkRotation rotation;
    auto now = Clock::time_point(std::chrono::hours(1000));
    const std::vector<LinkAt> links = {{1, false, 90, 60}, {2, false, 90, 50}, {3, false, 90, 1}, {4, false, 90, 2}};
    auto first = rotation.due(activity_at(now, links), now);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->link_id, 1u);
    const std::vector<LinkAt> left = {{2, false, 90, 50}, {3, false, 90, 1}, {4, false, 90, 2}};
    struct Step {
        int minutes_later;
        std::optional<int> rotated;
    };
    for (const Step step : {Step{1, std::nullopt}, Step{9, std::nullopt}, Step{10, 2}, Step{11, std::nullopt}}) {
        const auto at = now + minutes(step.minutes_later);
        // The times of the links move with the clock: they keep their ages.
        auto due = rotation.due(activity_at(at, left), at);
        ASSERT_EQ(due.has_value(), step.rotated.has_value()) << step.minutes_later;
        if (due) {
            EXPECT_EQ(due->link_id, static_cast<std::uint64_t>(*step.rotated));
        }
    }
}

}  // namespace
}  // namespace quorl::network
