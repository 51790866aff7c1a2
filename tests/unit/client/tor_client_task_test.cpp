/*
 * Follows the Tor client task from start to end: it connects, serves queued requests one at a
 * time, and ends on a shutdown, a failed start or the loss of its last sender. An ask fails in two
 * ways: "dropped the request" if it was queued when the task ended, "has shut down" if it came
 * afterwards. Two tests use the fixture's run(); the other two spawn the task themselves, to
 * supply a failing connector or to control who holds the client and the senders.
 */
#include "client/tor_client_task.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/fake_onion_network.h"
#include "client/task_fixture.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST_F(TorClientTaskTest, AskAfterShutdownFailsAndAQueuedAskIsDropped) {
    LogCapture logs(log::kTorClient);
    network.add(fake_onion(1));
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        EXPECT_TRUE(client::ask_shutdown(tor));
        // Queued behind the Shutdown, so the task ends without answering it.
        co_await expect_error(client::ask_get_peers(tor, fake_onion(1)), "Tor client task dropped the request");
        // The ask above failed only once the task had ended and dropped its queue, so from here on
        // asks are refused at once with the other text.
        co_await expect_error(client::ask_get_peers(tor, fake_onion(1)), "Tor client task has shut down");
        co_await expect_error(client::ask_sync(tor, std::nullopt, std::nullopt, 100), "Tor client task has shut down");
        EXPECT_FALSE(client::ask_shutdown(tor));
    });
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Tor client shutting down"));
    // Node 1 was reachable, so an empty list shows that the queued ask never got as far as the
    // network.
    EXPECT_TRUE(network.streams().empty());
}

TEST_F(TorClientTaskTest, AFailedStartLogsAndEveryAskFails) {
    LogCapture logs(log::kTorClient);
    auto task = [&]() -> asio::awaitable<void> {
        client::TorClientConnector connect = []() -> asio::awaitable<api::TorClientHandle> {
            // Starting takes a moment, as a real tor does; the ask below arrives meanwhile.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw Error::text("tor would not start");
        };
        auto executor = co_await asio::this_coro::executor;
        // Spawning returns a usable sender before the connector has finished, so a failed start
        // reaches callers through their asks and the log, not as an exception here.
        auto tor = client::spawn_tor_client_task(executor, connect, {});
        // Sent before the task ran: queued, then dropped with the queue.
        co_await expect_error(client::ask_discover(tor, fake_onion(1)), "Tor client task dropped the request");
        co_await expect_error(client::ask_discover(tor, fake_onion(1)), "Tor client task has shut down");
    };
    run_async(task());
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to initialize Tor client: tor would not start"));
}

TEST_F(TorClientTaskTest, TheTaskEndsWhenTheLastSenderIsGone) {
    network.add(fake_onion(1));
    std::weak_ptr<api::TorClient> watched = client;
    auto task = [&]() -> asio::awaitable<void> {
        co_await network.start();
        // Takes the fixture's own reference away. With handle and connect cleared below as well,
        // only the task can keep the client alive, which makes the weak pointer a sign of whether
        // the task still runs.
        auto handle = std::exchange(client, nullptr);
        client::TorClientConnector connect = [handle]() -> asio::awaitable<api::TorClientHandle> { co_return handle; };
        auto executor = co_await asio::this_coro::executor;
        auto tor = client::spawn_tor_client_task(executor, connect, {});
        handle.reset();
        connect = nullptr;
        auto copy = tor;
        co_await client::ask_get_peers(copy, fake_onion(1));  // the task is up and holds the client
        EXPECT_FALSE(watched.expired());
        // Both senders have to go, as a remaining copy would keep the task waiting for requests.
        tor = {};
        copy = {};
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Waits at most 500 times 10 ms, about 5 seconds. Each wait yields the io_context so that
        // the task can run and finish; the network is closed only afterwards, so that closing
        // cannot be what ended it.
        for (int i = 0; i < 500 && !watched.expired(); ++i) {
            pause.expires_after(10ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        network.close();
    };
    run_async(task());
    EXPECT_TRUE(watched.expired());  // the task let go of its Tor client: it has ended
}

TEST_F(TorClientTaskTest, RequestsAreServedOneAfterAnother) {
    network.add(fake_onion(1));
    auto b = network.add(fake_onion(2));
    b->peers = {fake_onion(3)};
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        // Both asks are sent at once; the second waits for the first to be served.
        auto [found, peers] =
            co_await (client::ask_discover(tor, fake_onion(1)) && client::ask_get_peers(tor, fake_onion(2)));
        EXPECT_EQ(found, std::vector<std::string>{fake_onion(1)});
        EXPECT_EQ(peers, (std::vector<api::TorPeerInfo>{{"", std::nullopt, fake_onion(3)}}));
    });
    // Discovery needs two streams to node 1, /ping and then /peers. Had the requests overlapped,
    // the stream to node 2 could have come between them.
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& s : network.streams()) order.emplace_back(s.host, s.path);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                         {fake_onion(1), "/ping"}, {fake_onion(1), "/peers"}, {fake_onion(2), "/peers"}}));
}

}  // namespace
}  // namespace quorl::testing
