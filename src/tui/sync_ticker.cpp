#include "tui/sync_ticker.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::tui {

namespace asio = boost::asio;

asio::awaitable<bool> PeriodicTicker::next() {
    if (!due_) {
        due_ = std::chrono::steady_clock::now();
        timer_.emplace(co_await asio::this_coro::executor);
        co_return true;
    }
    // Ticks missed while the caller was busy (a slow sync) collapse into one, delivered at once:
    // a late caller does not run cycle after cycle to catch up.
    *due_ += period_;
    if (const auto now = std::chrono::steady_clock::now(); *due_ < now) *due_ = now;
    timer_->expires_at(*due_);
    co_await timer_->async_wait(asio::use_awaitable);
    co_return true;
}

}  // namespace quorl::tui
