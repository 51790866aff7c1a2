/*
 * Checks how duration_text writes a nanosecond count in ns, µs, ms or s.
 */
#include "util/duration_text.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(DurationText, PicksTheUnitAndTrimsTrailingZeros) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    // Only trailing zeros go: 1'000'001'000 ns is 1.000001000 s and prints as 1.000001s. Minutes
    // are not used, so 61.5 s stays in seconds.
    const Case cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1'000, "1µs"},
        {250'500, "250.5µs"},
        {12'500'000, "12.5ms"},
        {12'345'678, "12.345678ms"},
        {1'000'000'000, "1s"},
        {1'000'001'000, "1.000001s"},
        {61'500'000'000, "61.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace quorl
