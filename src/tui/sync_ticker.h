#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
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
    explicit PeriodicTicker(std::chrono::steady_clock::duration period) : period_(period) {}
    boost::asio::awaitable<bool> next() override;

private:
    std::chrono::steady_clock::duration period_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace quorl::tui
