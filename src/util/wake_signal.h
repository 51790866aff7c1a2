#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl {

// A wake-up flag a single consumer awaits. Setting it never blocks; several sets before one
// wait collapse into one wake-up, which is enough because the consumer re-checks its state.
class WakeSignal {
public:
    explicit WakeSignal(boost::asio::any_io_executor executor) : channel_(executor, 1) {}

    void set() { channel_.try_send(boost::system::error_code{}); }

    boost::asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace quorl
