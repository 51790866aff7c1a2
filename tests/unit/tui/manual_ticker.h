#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tui/sync_ticker.h"
#include "util/queue.h"

namespace quorl::testing {

// Ticks when the test says so. tick() returns once the task has finished handling the tick
// (it asks for the next one), so a test can look at the outcome of each cycle.
class ManualTicker final : public tui::SyncTicker {
public:
    explicit ManualTicker(boost::asio::any_io_executor executor) {
        auto ticks = make_queue<int>(executor);
        ticks_ = std::move(ticks.first);
        tick_receiver_ = std::move(ticks.second);
        auto waits = make_queue<int>(executor);
        waiting_ = std::move(waits.first);
        wait_receiver_ = std::move(waits.second);
    }

    boost::asio::awaitable<bool> next() override {
        waiting_.send(1);
        auto tick = co_await tick_receiver_.receive();
        co_return tick.has_value();
    }

    boost::asio::awaitable<void> tick() {
        if (!task_waiting_) co_await wait_receiver_.receive();
        ticks_.send(1);
        co_await wait_receiver_.receive();
        task_waiting_ = true;
    }

    boost::asio::awaitable<void> ticks(int count) {
        for (int i = 0; i < count; ++i) co_await tick();
    }

    // No more ticks: the task ends.
    void stop() { ticks_ = QueueSender<int>(); }

private:
    QueueSender<int> ticks_;
    QueueReceiver<int> tick_receiver_;
    QueueSender<int> waiting_;
    QueueReceiver<int> wait_receiver_;
    bool task_waiting_ = false;
};

}  // namespace quorl::testing
