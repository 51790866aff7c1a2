// Posting beside the event loop: posts go out one at a time in typing order, the status says
// what is happening, a failed post gives its text back, and a post that throws is kept for the
// loop to end with.
#include "tui/post_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_async.h"
#include "tui/event_loop.h"
#include "util/error.h"
#include "util/log.h"
#include "util/queue.h"

namespace quorl::tui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string status_of(const StatusText& status) {
    std::shared_lock lock(status.mutex);
    return status.text;
}

// Lets the posts' coroutine run until it waits again.
asio::awaitable<void> settle() {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// A post handler that records each text and finishes only when the test says how.
struct GatedPosts {
    std::vector<std::string> started;
    std::optional<QueueSender<int>> gate;  // 0: Posted, 1: KeepInput, 2: throw
    std::optional<QueueReceiver<int>> gate_out;

    PostHandler handler() {
        return [this](std::string text) -> asio::awaitable<PostOutcome> {
            started.push_back(text);
            auto how = co_await gate_out->receive();
            if (how.value_or(0) == 2) throw Error::text("Tor client task has shut down");
            co_return how.value_or(0) == 1 ? PostOutcome::KeepInput : PostOutcome::Posted;
        };
    }
};

TEST(PostQueue, PostsGoOneAtATimeInOrderAndAFailedOneGivesItsTextBack) {
    testing::LogCapture logs(log::kClientEvents);
    GatedPosts posts;
    auto status = std::make_shared<StatusText>();
    quorl::testing::run_async([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [sender, receiver] = make_queue<int>(executor);
        posts.gate.emplace(std::move(sender));
        posts.gate_out.emplace(std::move(receiver));
        auto queue = std::make_shared<PostQueue>(executor, posts.handler(), status);

        EXPECT_EQ(queue->enqueue("first", "post first"), PostOutcome::Posted);
        EXPECT_EQ(status_of(*status), kPostingStatus);
        EXPECT_EQ(queue->enqueue("second", "post second"), PostOutcome::Posted);
        EXPECT_EQ(status_of(*status), fmt::format(kPostingWaitingStatus, 1));
        co_await settle();
        // The second waits for the first.
        EXPECT_EQ(posts.started, std::vector<std::string>{"first"});
        EXPECT_EQ(queue->pending(), 2u);

        posts.gate->send(1);  // the first fails and keeps its text
        co_await settle();
        EXPECT_EQ(posts.started, (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(status_of(*status), kPostingStatus);
        EXPECT_EQ(queue->take_returned(), std::optional<std::string>("post first"));
        EXPECT_EQ(queue->take_returned(), std::nullopt);

        posts.gate->send(0);
        co_await settle();
        EXPECT_EQ(queue->pending(), 0u);
        EXPECT_EQ(queue->take_returned(), std::nullopt);
        EXPECT_FALSE(queue->failure());

        // A full queue refuses the next post and keeps its text in the input line.
        EXPECT_EQ(queue->enqueue("p0", "post p0"), PostOutcome::Posted);
        co_await settle();  // p0 is being sent
        for (std::size_t i = 1; i <= kMaxWaitingPosts; ++i) {
            EXPECT_EQ(queue->enqueue("p" + std::to_string(i), "post p"), PostOutcome::Posted);
        }
        EXPECT_EQ(queue->enqueue("one too many", "post one too many"), PostOutcome::KeepInput);
        EXPECT_EQ(status_of(*status), fmt::format(kPostQueueFullStatus, kMaxWaitingPosts));
        for (std::size_t i = 0; i <= kMaxWaitingPosts; ++i) posts.gate->send(0);
        co_await settle();
        EXPECT_EQ(queue->pending(), 0u);
        EXPECT_EQ(posts.started.size(), 2u + kMaxWaitingPosts + 1);
        posts.gate.reset();
        // The receiving end belongs to this io_context: it goes while the context still runs,
        // once the closed gate has let every waiting handler finish.
        co_await settle();
        posts.gate_out.reset();
    }());
    auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Post waits its turn: 1 ahead of it"), messages.end());
}

TEST(PostQueue, APostThatThrowsIsKeptForTheLoopAndStopsTheRest) {
    GatedPosts posts;
    auto status = std::make_shared<StatusText>();
    quorl::testing::run_async([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [sender, receiver] = make_queue<int>(executor);
        posts.gate.emplace(std::move(sender));
        posts.gate_out.emplace(std::move(receiver));
        auto queue = std::make_shared<PostQueue>(executor, posts.handler(), status);
        queue->enqueue("a", "post a");
        queue->enqueue("b", "post b");
        posts.gate->send(2);
        co_await settle();
        EXPECT_TRUE(queue->failure());
        if (!queue->failure()) co_return;
        EXPECT_THROW(std::rethrow_exception(queue->failure()), Error);
        EXPECT_EQ(posts.started, std::vector<std::string>{"a"});
        posts.gate.reset();
        // The receiving end belongs to this io_context: it goes while the context still runs,
        // once the closed gate has let every waiting handler finish.
        co_await settle();
        posts.gate_out.reset();
    }());
}

TEST(EventLoopTicks, MissedTicksCollapseIntoOne) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        std::chrono::milliseconds late;  // how long after the due tick the loop got to it
        std::chrono::milliseconds next;  // when the next tick is due, from the due tick
    };
    const std::vector<Case> cases = {
        {0ms, 100ms},
        {99ms, 100ms},      // on time enough: the grid is kept
        {100ms, 200ms},     // a whole period late: the next is a period from now
        {600'000ms, 600'100ms},  // ten minutes held up: one frame now, the next a period later
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_tick_after(t0, t0 + c.late) - t0, std::chrono::steady_clock::duration(c.next))
            << c.late.count();
    }
}

}  // namespace
}  // namespace quorl::tui
