#include "tui/sync_ticker.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::tui {

namespace asio = boost::asio;

asio::awaitable<bool> PeriodicTicker::next() {
    const auto now = now_ ? now_() : Clock::now();
    if (!due_) {
        due_ = now;
        co_return true;
    }
    // Ticks missed while the caller was busy (a slow sync) collapse into one, delivered at once:
    // a late caller does not run cycle after cycle to catch up.
    *due_ += period_;
    if (*due_ < now) *due_ = now;
    co_await wait_until(*due_);
    co_return true;
}

asio::awaitable<void> PeriodicTicker::wait_until(Clock::time_point due) {
    if (wait_until_) {
        co_await wait_until_(due);
        co_return;
    }
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    timer_->expires_at(due);
    co_await timer_->async_wait(asio::use_awaitable);
}

}  // namespace quorl::tui
