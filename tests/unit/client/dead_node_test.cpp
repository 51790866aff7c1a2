// Nodes that go away: a node that just failed is skipped for a while, so it costs a post or a
// sync one short attempt; when every known node has failed the client looks for nodes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/packet_maker.h"
#include "client/task_fixture.h"
#include "client/tor_client_request.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using DeadNodeTest = TorClientTaskTest;

constexpr std::array<bool, 4> kAllTaken{true, true, true, true};

std::size_t streams_to_host(const FakeOnionNetwork& network, const std::string& host) {
    std::size_t n = 0;
    for (const auto& s : network.streams())
        if (s.host == host) ++n;
    return n;
}

TEST_F(DeadNodeTest, ASilentNodeAmongTwoCostsOneShortAttemptThenPostsAndSyncsGoToTheOther) {
    // The dead node never answers the connect, as tor for an onion that just went away: only
    // the connect time-out ends that attempt.
    client->connect_timeout = 300ms;
    network.add(fake_onion(1))->silent = true;
    auto alive = network.add(fake_onion(2));
    alive->held = make_packets(8, [](std::size_t) { return unix_now(); });
    set_known({fake_onion(1), fake_onion(2)});  // the dead one first: a Sync tries it first
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        // The first sync meets the dead node once, and fails with the connect time-out.
        std::optional<std::string> failure;
        try {
            co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
        } catch (const Error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, std::optional<std::string>("Failed to connect to " + fake_onion(1) + ": timed out"));
        // From then on everything goes to the live node, without another try at the dead one.
        for (int round = 0; round < 5; ++round) {
            auto reply = co_await client::ask_submit(tor, data::Message::new_public("round " + std::to_string(round)));
            EXPECT_EQ(reply.success, kAllTaken) << round;
            EXPECT_TRUE(reply.all_taken()) << round;
            auto synced = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
            if (round == 0) {
                EXPECT_EQ(synced.size(), 8u);
            }
        }
    });
    EXPECT_EQ(streams_to_host(network, fake_onion(1)), 1u);
    EXPECT_EQ(alive->submitted.size(), 20u);
}

TEST_F(DeadNodeTest, AllKnownNodesRestingFailAtOnceWithoutAnotherAttempt) {
    client->connect_timeout = 300ms;
    network.add(fake_onion(1))->silent = true;
    set_known({fake_onion(1)});
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto first = co_await client::ask_submit(tor, data::Message::new_public("lost"));
        EXPECT_FALSE(first.all_taken());
        EXPECT_EQ(first.transfer_error, "Failed to connect to " + fake_onion(1) + ": timed out");
        co_await expect_error(client::ask_submit(tor, data::Message::new_public("again")), client::kNoNodeAnswering);
        co_await expect_error(client::ask_sync(tor, std::nullopt, std::nullopt, 100), client::kNoNodeAnswering);
        // A sync to a named node is still made.
        co_await expect_error(client::ask_sync(tor, fake_onion(1), std::nullopt, 100),
                              "Failed to connect to " + fake_onion(1) + ": timed out");
    });
    EXPECT_EQ(streams_to_host(network, fake_onion(1)), 2u);
}

TEST_F(DeadNodeTest, WhenTheOnlyKnownNodeStopsTheBootstrapIsAskedAgainAndANewNodeFound) {
    // The bootstrap address answers no ping (so it is not a node to post to) but lists node 1.
    auto bootstrap = network.add(fake_onion(9));
    bootstrap->answers_ping = false;
    bootstrap->peers = {fake_onion(1)};
    network.add(fake_onion(1));
    LogCapture logs(log::kTorClient);
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        std::vector<std::string> lines;
        auto found = co_await client::ask_discover(tor, fake_onion(9), [&](const std::string& line) {
            lines.push_back(line);
        });
        EXPECT_EQ(found, std::vector<std::string>{fake_onion(1)});
        EXPECT_EQ(lines, (std::vector<std::string>{"Asking " + fake_onion(9) + " for peers",
                                                   "Asking " + fake_onion(1) + " for peers"}));
        EXPECT_EQ((co_await client::ask_submit(tor, data::Message::new_public("first"))).success, kAllTaken);

        // Node 1 stops; node 2 comes up and the bootstrap now lists it.
        network.remove(fake_onion(1));
        auto second = network.add(fake_onion(2));
        second->held = make_packets(4, [](std::size_t) { return unix_now(); });
        bootstrap->peers = {fake_onion(2)};

        // The post that meets the stopped node fails; the next request finds node 2 on its own.
        auto lost = co_await client::ask_submit(tor, data::Message::new_public("lost"));
        EXPECT_FALSE(lost.all_taken());
        auto synced = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
        EXPECT_EQ(synced.size(), 4u);
        EXPECT_EQ((co_await client::ask_submit(tor, data::Message::new_public("found again"))).success, kAllTaken);
    });
    EXPECT_EQ(known().front().onion_address, std::optional<std::string>(fake_onion(2)));
    auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Rediscovery found 1 nodes"), messages.end());
}

TEST_F(DeadNodeTest, AStartWithNoNodeLooksAgainWithAGrowingPause) {
    // The bootstrap node is not up yet when the client starts.
    LogCapture logs(log::kTorClient);
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        EXPECT_TRUE((co_await client::ask_discover(tor, fake_onion(1))).empty());
        co_await expect_error(client::ask_submit(tor, data::Message::new_public("early")),
                              "No onion addresses provided");
        // Right after, the pause holds the next look back.
        co_await expect_error(client::ask_submit(tor, data::Message::new_public("early")),
                              "No onion addresses provided");
    });
    auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Rediscovery found 0 nodes"), 1);
    // The bootstrap address was asked at start and once more.
    EXPECT_EQ(streams_to_host(network, fake_onion(1)), 2u);
}

}  // namespace
}  // namespace quorl::testing
