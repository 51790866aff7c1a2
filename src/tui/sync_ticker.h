#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>

namespace quorl::tui {

// The clock of the background sync: each next() returns at the following tick.
class SyncTicker {
public:
    virtual ~SyncTicker() = default;
    // Waits for the next tick; false when no more ticks will come (the task then ends).
    virtual boost::asio::awaitable<bool> next() = 0;
};

// Ticks every `period`, the first at once. Ticks missed while the caller was busy collapse into
// one, delivered at once when asked for; the following ones keep `period` from it.
class PeriodicTicker final : public SyncTicker {
public:
    using Clock = std::chrono::steady_clock;
    // Replaceable for tests: the current time, and a wait until a time point (the default ones
    // read the steady clock and wait on a timer of the calling coroutine's executor).
    using Now = std::function<Clock::time_point()>;
    using WaitUntil = std::function<boost::asio::awaitable<void>(Clock::time_point)>;

    explicit PeriodicTicker(Clock::duration period, Now now = {}, WaitUntil wait_until = {})
        : period_(period), now_(std::move(now)), wait_until_(std::move(wait_until)) {}
    boost::asio::awaitable<bool> next() override;

private:
    boost::asio::awaitable<void> wait_until(Clock::time_point due);

    Clock::duration period_;
    Now now_;
    WaitUntil wait_until_;
    std::optional<Clock::time_point> due_;
    std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace quorl::tui
