#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

namespace quorl {

// A wake-up flag a single consumer awaits. Setting it never blocks; several sets before one
// wait collapse into one wake-up, which is enough because the consumer re-checks its state.
//
// Setters may run on other threads and outlive the consumer's io_context. The channel belongs
// to that io_context, so the consumer closes the signal when it goes away (while its context
// still lives), and from then on a set touches nothing of it.
class WakeSignal {
public:
    explicit WakeSignal(boost::asio::any_io_executor executor) : channel_(std::in_place, executor, 1) {}
    ~WakeSignal() { close(); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void set() {
        std::lock_guard lock(mutex_);
        // try_send never runs the waiter inline (it is posted), so holding the lock is safe.
        if (channel_) channel_->try_send(boost::system::error_code{});
    }

    // Only the consumer waits, and never after closing.
    boost::asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await channel_->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

    // The consumer is gone: drop the channel now, and ignore every later set.
    void close() {
        std::lock_guard lock(mutex_);
        channel_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel_;
};

}  // namespace quorl
