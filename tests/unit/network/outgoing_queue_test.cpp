#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/outgoing_queue.h"
#include "support/run_async.h"

namespace quorl::network {
namespace {

OutgoingFrame frame(std::size_t bytes) { return std::make_shared<const std::string>(bytes, 'x'); }

TEST(OutgoingQueue, CapsQueuedBytesAndClosesForGoodOnOverflow) {
    boost::asio::io_context io;
    auto [sender, receiver] = make_outgoing_queue(io.get_executor(), 100);
    auto copy = sender;

    EXPECT_EQ(sender.push(frame(60)), PushResult::Queued);
    EXPECT_EQ(copy.push(frame(40)), PushResult::Queued);  // exactly at the cap
    // Draining makes room again.
    auto first = quorl::testing::run_async(receiver.next());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->size(), 60u);
    EXPECT_EQ(sender.push(frame(60)), PushResult::Queued);
    // One byte over: everything queued is dropped and the queue stays closed.
    EXPECT_EQ(sender.push(frame(1)), PushResult::Overflow);
    EXPECT_TRUE(receiver.overflowed());
    EXPECT_EQ(copy.push(frame(1)), PushResult::Overflow);
    EXPECT_FALSE(quorl::testing::run_async(receiver.next()).has_value());
    quorl::testing::run_async(receiver.wait_ended());  // completes at once
}

TEST(OutgoingQueue, EndsWhenTheLastSenderGoesOrTheReceiverCloses) {
    boost::asio::io_context io;
    {
        auto [sender, receiver] = make_outgoing_queue(io.get_executor(), 1000);
        sender.push(frame(5));
        sender = LinkSender();
        // Frames queued before the last sender went are still delivered, then the end.
        EXPECT_TRUE(quorl::testing::run_async(receiver.next()).has_value());
        EXPECT_FALSE(quorl::testing::run_async(receiver.next()).has_value());
        EXPECT_FALSE(receiver.overflowed());
    }
    {
        auto [sender, receiver] = make_outgoing_queue(io.get_executor(), 1000);
        sender.push(frame(5));
        receiver.close();
        EXPECT_EQ(sender.push(frame(5)), PushResult::Closed);
        EXPECT_FALSE(quorl::testing::run_async(receiver.next()).has_value());
    }
    EXPECT_EQ(LinkSender().push(frame(1)), PushResult::Closed);
}

}  // namespace
}  // namespace quorl::network
