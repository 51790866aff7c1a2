#include "tui/sync_ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/run_async.h"

namespace quorl::tui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = PeriodicTicker::Clock;

// On a clock of its own: the time points the ticker waited for, and a caller that keeps it
// busy (a slow sync) between ticks. Missed ticks collapse into one tick at once, and the next
// comes a full period after that one, never as a burst to catch up.
TEST(PeriodicTickerTest, MissedTicksCollapseIntoOneAtOnce) {
    constexpr auto kPeriod = 1000ms;
    const Clock::time_point start{};
    struct Step {
        Clock::duration busy;          // the caller's work before it asks for the next tick
        Clock::time_point waited_for;  // what the ticker then waits until
    };
    const std::vector<Step> steps = {
        {100ms, start + 1000ms},   // on time: a period after the first tick
        {0ms, start + 2000ms},
        {3500ms, start + 5500ms},  // three ticks and a half missed: one, at once
        {0ms, start + 6500ms},     // then a period from it, not the missed 6000 ms one
        {999ms, start + 7500ms},   // late but inside the period: the tick keeps its place
        {1000ms, start + 8500ms},  // exactly one period late: at once
        {0ms, start + 9500ms},
    };
    Clock::time_point now = start;
    std::vector<Clock::time_point> waits;
    PeriodicTicker ticker(
        kPeriod, [&] { return now; },
        [&](Clock::time_point due) -> asio::awaitable<void> {
            waits.push_back(due);
            if (now < due) now = due;
            co_return;
        });

    testing::run_async([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await ticker.next());
        EXPECT_TRUE(waits.empty());  // the first tick comes at once
        for (const auto& step : steps) {
            now += step.busy;
            const auto asked_at = now;
            EXPECT_TRUE(co_await ticker.next());
            if (waits.empty()) {
                ADD_FAILURE() << "the ticker did not wait";
                co_return;
            }
            EXPECT_EQ(waits.back() - start, step.waited_for - start)
                << "asked at " << std::chrono::duration_cast<std::chrono::milliseconds>(asked_at - start).count()
                << " ms";
        }
    }());
    EXPECT_EQ(waits.size(), steps.size());
}

}  // namespace
}  // namespace quorl::tui
