/*
 * Checks the queue and the one-shot channel that carry values from senders to a coroutine on an
 * io_context. The consuming coroutine owns its receiver by move, and an empty optional from
 * receive tells it that no sender is left. Results land in locals captured by reference, so the
 * tests read them after run or run_for has returned, or after the thread running it is joined.
 */
#include "util/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

#include "util/oneshot.h"

namespace quorl {
namespace {

namespace asio = boost::asio;

TEST(Queue, DeliversInOrderAndEndsWhenTheLastSenderIsGone) {
    asio::io_context io;
    auto [sender, receiver] = make_queue<int>(io.get_executor());
    std::vector<int> got;
    bool ended = false;
    auto consume = [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) got.push_back(*item);
        ended = true;
    };
    // The lambda itself is passed, not called: co_spawn keeps it alive while the coroutine runs,
    // and with it the captured receiver.
    asio::co_spawn(io, std::move(consume), asio::detached);
    {
        auto copy = sender;
        copy.send(1);
        sender.send(2);
        copy.send(3);
    }
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(ended);  // one sender is still alive
    // The copy went with its block, so this drops the last sender and the pending receive gives an
    // empty optional.
    sender = QueueSender<int>();
    // A context that ran out of work is stopped, and a later run would return at once without
    // this.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended);
}

TEST(Queue, ManyProducerThreadsLoseNothing) {
    asio::io_context io;
    auto [sender, receiver] = make_queue<int>(io.get_executor());
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    long sum = 0;
    int count = 0;
    auto consume = [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) {
            sum += *item;
            ++count;
        }
    };
    asio::co_spawn(io, std::move(consume), asio::detached);
    std::thread runner([&] { io.run(); });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([tx = sender] {
            for (int i = 1; i <= kEach; ++i) tx.send(i);
        });
    }
    // This handle would keep the queue open after the producers finish, and runner.join() would
    // never return.
    sender = QueueSender<int>();
    for (auto& p : producers) p.join();
    runner.join();  // returns once the consumer has seen the end
    EXPECT_EQ(count, kThreads * kEach);
    // Each thread sends 1 to 5000, which sums to 12,502,500; four threads make 50,010,000.
    EXPECT_EQ(sum, static_cast<long>(kThreads) * kEach * (kEach + 1) / 2);
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
    asio::io_context io;
    auto [sender, receiver] = make_queue<int>(io.get_executor());
    // Nothing is receiving and the context never runs, yet send succeeds: it reports a living
    // receiver, not a delivery.
    EXPECT_TRUE(sender.send(1));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

// The answerer runs elsewhere and may finish after the asker and its io_context are gone, as an
// intake answering a request whose harness already returned. Nothing of that context may be
// touched then (the sanitizer build reports it).
TEST(Queue, SendersOutliveTheReceiversIoContext) {
    std::optional<OneShotSender<int>> answer;
    std::optional<QueueSender<int>> sender;
    std::optional<int> got;
    {
        asio::io_context io;
        auto [tx, rx] = make_oneshot<int>(io.get_executor());
        auto [qtx, qrx] = make_queue<int>(io.get_executor());
        answer.emplace(std::move(tx));
        sender.emplace(std::move(qtx));
        auto wait = [&, a = std::move(rx), q = std::move(qrx)]() mutable -> asio::awaitable<void> {
            got = *co_await q.receive();
            (void)a;
        };
        asio::co_spawn(io, std::move(wait), asio::detached);
        EXPECT_TRUE(sender->send(5));
        // The coroutine ends after its one item, which lets run return and destroys both receivers
        // it owned. The io_context follows at the brace, while answer and sender live on.
        io.run();
    }
    EXPECT_EQ(got, 5);
    EXPECT_FALSE(answer->send(1));
    EXPECT_FALSE(sender->send(2));
    answer.reset();
    sender.reset();
}

TEST(OneShot, DeliversOneValueOrNothingWhenDropped) {
    asio::io_context io;
    std::optional<int> first;
    bool second_empty = false;
    auto [tx1, rx1] = make_oneshot<int>(io.get_executor());
    auto [tx2, rx2] = make_oneshot<int>(io.get_executor());
    auto wait = [&, a = std::move(rx1), b = std::move(rx2)]() mutable -> asio::awaitable<void> {
        first = co_await a.receive();
        second_empty = !(co_await b.receive()).has_value();
    };
    asio::co_spawn(io, std::move(wait), asio::detached);
    EXPECT_TRUE(tx1.send(7));
    // The channel takes a single value, even though the 7 has not been received yet.
    EXPECT_FALSE(tx1.send(8));
    { auto dropped = std::move(tx2); }
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first, 7);
    EXPECT_TRUE(second_empty);
}

}  // namespace
}  // namespace quorl
