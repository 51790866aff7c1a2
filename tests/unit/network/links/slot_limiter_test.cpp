// The one limiter behind handshake and peer slots: caps per host, per network group and in
// total, and the oldest slot of the busiest group giving way when the total is full.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/links/slot_limiter.h"

namespace quorl::network {
namespace {

namespace ip = boost::asio::ip;

ip::address address_at(const std::string& text) { return ip::make_address(text); }

// Which cap refuses the last of a run of takes; nothing when every take gets a slot.
struct CapCase {
    const char* name;
    std::vector<const char*> takes;
    std::optional<SlotRefusal> last_refused;
};

TEST(SlotLimiter, HostAndGroupCapsRefuse) {
    const SlotLimits limits{/*total=*/100, /*per_group=*/3, /*per_host=*/2};
    const std::vector<CapCase> cases = {
        {"third from one IPv4 address", {"10.1.0.1", "10.1.0.1", "10.1.0.1"}, SlotRefusal::Host},
        {"IPv4-mapped is the same host", {"10.1.0.1", "::ffff:10.1.0.1", "10.1.0.1"}, SlotRefusal::Host},
        {"one IPv6 /64 is one host", {"2001:db8:1:2::1", "2001:db8:1:2::ffff", "2001:db8:1:2:abcd::9"}, SlotRefusal::Host},
        {"other /64s are other hosts", {"2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:4::1"}, std::nullopt},
        {"fourth from one IPv4 /16", {"10.1.0.1", "10.1.0.2", "10.1.9.3", "10.1.200.4"}, SlotRefusal::Group},
        {"fourth from one IPv6 /32", {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:3::1", "2001:db8:4::1"}, SlotRefusal::Group},
        {"other groups are free", {"10.1.0.1", "10.1.0.2", "10.2.0.1", "10.3.0.1", "2001:db9::1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto limiter = SlotLimiter::make(limits);
        std::vector<SlotLimiter::Slot> held;
        std::optional<SlotRefusal> refused;
        for (std::size_t i = 0; i < c.takes.size(); ++i) {
            auto taken = limiter->take(address_at(c.takes[i]), [] {});
            if (taken.slot) {
                held.push_back(std::move(*taken.slot));
            } else {
                EXPECT_EQ(i + 1, c.takes.size()) << c.name << ": refused early";
                refused = taken.refusal;
            }
        }
        EXPECT_EQ(refused, c.last_refused) << c.name;
    }
}

TEST(SlotLimiter, AFullTotalDisplacesTheOldestSlotOfTheBusiestGroup) {
    auto limiter = SlotLimiter::make(SlotLimits{/*total=*/5, /*per_group=*/5, /*per_host=*/5});
    std::vector<std::string> displaced;
    std::vector<SlotLimiter::Slot> held;
    for (const char* a : {"10.1.0.1", "10.2.0.1", "10.2.0.2", "10.2.0.3", "10.3.0.1"}) {
        auto taken = limiter->take(address_at(a), [&displaced, a] { displaced.push_back(a); });
        ASSERT_TRUE(taken.slot) << a;
        held.push_back(std::move(*taken.slot));
    }
    // 10.2/16 holds the most: its oldest, 10.2.0.1, gives way to the newcomer.
    auto newcomer = limiter->take(address_at("10.9.0.1"), [] {});
    ASSERT_TRUE(newcomer.slot);
    EXPECT_EQ(displaced, std::vector<std::string>{"10.2.0.1"});
    EXPECT_EQ(newcomer.displaced, address_at("10.2.0.1"));
    EXPECT_EQ(limiter->in_use(), 5u);
    EXPECT_EQ(limiter->in_use_by_group(address_at("10.2.0.9")), 2u);
    // The displaced holder's own release later changes nothing.
    held[1].release();
    EXPECT_EQ(limiter->in_use(), 5u);
    // Releasing a live slot frees one place, and the next taker displaces nobody.
    held[0].release();
    auto next = limiter->take(address_at("10.8.0.1"), [] {});
    ASSERT_TRUE(next.slot);
    EXPECT_FALSE(next.displaced);
    EXPECT_EQ(displaced.size(), 1u);
}

TEST(SlotLimiter, WithoutDisplacementAFullTotalRefusesAndBeyondTheLimitIsCounted) {
    auto limiter = SlotLimiter::make(SlotLimits{/*total=*/2});
    auto a = limiter->take(address_at("10.1.0.1"));
    auto b = limiter->take(address_at("10.2.0.1"));
    ASSERT_TRUE(a.slot && b.slot);
    auto c = limiter->take(address_at("10.3.0.1"), [] {});
    // Slots taken without a displacement callback never give way.
    EXPECT_FALSE(c.slot);
    EXPECT_EQ(c.refusal, SlotRefusal::Total);
    EXPECT_TRUE(limiter->full());
    {
        auto extra = limiter->take_beyond_limit(address_at("10.3.0.1"));
        EXPECT_EQ(limiter->in_use(), 3u);
    }
    EXPECT_EQ(limiter->in_use(), 2u);
    a.slot->release();
    EXPECT_FALSE(limiter->full());
}

}  // namespace
}  // namespace quorl::network
