#include "network/relay/intake_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "network/relay/node_event.h"
#include "util/queue.h"

namespace quorl::network {
namespace {

namespace asio = boost::asio;

// A reader that has spent its budget waits; each packet the intake is done with lets exactly
// one more through, however the ticket ends: taken, moved on, or dropped with a closed queue.
TEST(IntakeBudget, ReaderWaitsUntilTicketsComeBack) {
    asio::io_context io;
    auto budget = std::make_shared<IntakeBudget>(io.get_executor(), 2);
    auto [sender, receiver] = make_queue<NodeEvent>(io.get_executor());
    auto& events = sender;  // clang 14 cannot capture a structured binding in a lambda
    int handed_over = 0;
    auto reader = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            co_await budget->acquire();
            events.send(ScrambledReceived{{}, 1, IntakeTicket{budget}});
            ++handed_over;
        }
    };
    asio::co_spawn(io, reader(), asio::detached);
    io.poll();
    EXPECT_EQ(handed_over, 2);
    EXPECT_EQ(budget->in_flight(), 2u);

    // Taken and finished with: one more goes through.
    { auto first = receiver.try_receive(); }
    io.poll();
    EXPECT_EQ(handed_over, 3);

    // A ticket moved into another event still holds its unit until that one ends.
    {
        auto second = receiver.try_receive();
        ASSERT_TRUE(second);
        NodeEvent moved = std::move(*second);
        io.poll();
        EXPECT_EQ(handed_over, 3);
    }
    io.poll();
    EXPECT_EQ(handed_over, 4);

    // The intake is gone: the queue drops what it holds and the reader is not left waiting.
    { auto gone = std::move(receiver); }
    io.poll();
    EXPECT_EQ(handed_over, 5);
    EXPECT_EQ(budget->in_flight(), 0u);
}

}  // namespace
}  // namespace quorl::network
