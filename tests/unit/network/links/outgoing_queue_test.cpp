#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "network/links/outgoing_queue.h"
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

// A writer takes what is queued, in push order, as one write of at most max_bytes beyond its
// first frame; pushing a run of frames is the same as pushing them one by one, overflow included.
TEST(OutgoingQueue, BatchesKeepPushOrderWithinTheirBytes) {
    boost::asio::io_context io;
    auto [sender, receiver] = make_outgoing_queue(io.get_executor(), 100);
    auto named = [](char c, std::size_t bytes) { return std::make_shared<const std::string>(bytes, c); };
    const std::vector<OutgoingFrame> run = {named('a', 30), named('b', 30), named('c', 50)};
    EXPECT_EQ(sender.push_all(std::span(run).first(2)), PushResult::Queued);
    EXPECT_EQ(sender.push(run[2]), PushResult::Overflow);  // 110 bytes queued would pass the cap

    auto [sender2, receiver2] = make_outgoing_queue(io.get_executor(), 100);
    EXPECT_EQ(sender2.push_all(run), PushResult::Overflow);  // the third frame passes the cap
    EXPECT_TRUE(receiver2.overflowed());
    EXPECT_FALSE(quorl::testing::run_async(receiver2.next_batch(1000)).has_value());

    auto [sender3, receiver3] = make_outgoing_queue(io.get_executor(), 1000);
    EXPECT_EQ(sender3.push_all(run), PushResult::Queued);
    EXPECT_EQ(sender3.push(named('d', 200)), PushResult::Queued);
    auto text = [](const std::optional<std::vector<OutgoingFrame>>& frames) {
        std::string out;
        for (const auto& f : frames.value()) out += f->front();
        return out;
    };
    EXPECT_EQ(text(quorl::testing::run_async(receiver3.next_batch(60))), "ab");  // c would make 110
    EXPECT_EQ(text(quorl::testing::run_async(receiver3.next_batch(10))), "c");   // the first goes anyway
    EXPECT_EQ(text(quorl::testing::run_async(receiver3.next_batch(1000))), "d");
    // The taken bytes no longer count against the cap.
    EXPECT_EQ(sender3.push(named('e', 1000)), PushResult::Queued);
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
