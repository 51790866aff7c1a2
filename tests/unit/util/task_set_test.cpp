#include "util/task_set.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Parameters, not lambda captures: the coroutine keeps them for as long as it runs.
asio::awaitable<void> wait_an_hour(std::atomic<int>& waiting, std::atomic<int>& aborted) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    ++waiting;
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) ++aborted;
}

// Tasks on their own strands of a two-thread context, each waiting on an hour-long timer, all end
// on cancel_all with operation_aborted; afterwards nothing new starts.
TEST(TaskSet, CancelsEveryWaitingTaskAndRefusesNewOnes) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto set = TaskSet::make();
    std::atomic<int> aborted{0}, ended{0}, waiting{0};
    constexpr int kTasks = 8;
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(set->spawn(asio::make_strand(io), wait_an_hour(waiting, aborted), [&](std::exception_ptr) { ++ended; }));
    }
    std::thread a([&] { io.run(); }), b([&] { io.run(); });
    while (waiting.load() < kTasks) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(set->size(), static_cast<std::size_t>(kTasks));

    set->cancel_all();
    for (int i = 0; i < 5000 && ended.load() < kTasks; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(aborted.load(), kTasks);
    EXPECT_EQ(ended.load(), kTasks);
    EXPECT_EQ(set->size(), 0u);

    std::atomic<int> late_waiting{0}, late_aborted{0};
    EXPECT_FALSE(set->spawn(io.get_executor(), wait_an_hour(late_waiting, late_aborted)));
    work.reset();
    a.join();
    b.join();
    EXPECT_EQ(late_waiting.load(), 0);
}

}  // namespace
}  // namespace quorl
