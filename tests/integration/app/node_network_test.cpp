// Three real nodes in a line over loopback TLS, each publishing its onion service on the private
// Tor network: a packet submitted to the first over Tor can be synced from the last.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data/scrambled_message.h"
#include "integration/support/private_node.h"
#include "integration/support/private_tor_network.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "api/bodies.h"
#include "api/http_client.h"
#include "api/tor_client.h"
#include "tor/tor_process.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 120s;

// POSTs until the onion service answers: its descriptor may not be published yet.
asio::awaitable<std::string> post_with_retry(api::TorClientHandle client, std::string onion,
                                             std::string path, std::string body) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::string failure;
    for (int attempt = 0; attempt < 60; ++attempt) {
        try {
            co_return co_await api::http_post_json(client, onion, path, body);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        pause.expires_after(1s);
        co_await pause.async_wait(asio::use_awaitable);
    }
    throw std::runtime_error("onion service never answered: " + failure);
}

TEST(NodeNetwork, APacketSubmittedOverTorToOneEndIsSyncedFromTheOther) {
    const auto& network = PrivateTorNetwork::shared();
    const std::string& tor_config = network.join_config();

    auto line = start_private_line(tor_config, 3);
    PrivateNode& a = line[0];
    PrivateNode& b = line[1];
    PrivateNode& c = line[2];

    auto message = data::Message::new_public("end to end");
    auto packets = data::split_message(message);  // all-zero proof of work: nodes accept 0 bits

    std::vector<data::ScrambledMessage> synced;
    TempHome client_home;
    // The in-process client's tor joins the private network too.
    ::setenv("QUORL_TOR_CONFIG", tor_config.c_str(), 1);
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto client = co_await api::init_tor_client(client_home.path());
        for (const auto& packet : packets) {
            std::string answer =
                co_await post_with_retry(client, a.onion, "/submit", api::to_json(api::SubmitRequest{packet}));
            EXPECT_EQ(answer, "{\"success\":true,\"message\":\"Packet stored successfully\"}");
        }
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int attempt = 0; attempt < 60 && synced.size() < packets.size(); ++attempt) {
            std::string body = co_await post_with_retry(client, c.onion, "/sync",
                                                        api::to_json(api::SyncRequest{0, 100}));
            auto response = api::sync_response_from_json(body);
            if (response.ok()) synced = response->packets;
            pause.expires_after(1s);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_await client->tor->stop();
    });
    ::setenv("QUORL_TOR_CONFIG", client_home.offline_torrc().c_str(), 1);
    ASSERT_EQ(synced.size(), packets.size());
    for (auto& packet : synced) packet.received_at.reset();
    EXPECT_EQ(data::reassemble_messages(synced), std::vector<data::Message>{message});

    // Each node's /peers lists the onion addresses its peers announced, and both ends of a link
    // announce: B lists A (which it dialled) and C (which dialled it); A and C list B, and each
    // other when C also linked to A.
    for (auto* node : {&a, &b, &c}) {
        TempHome home;
        Process connect(ProcessOptions::quorl(home.path(), {"client", "connect", node->onion}, tor_config));
        ASSERT_EQ(connect.wait(kStartTimeout), 0) << connect.err();
        auto lines = connect.out_lines();
        ASSERT_EQ(lines.size(), 4u) << connect.out();
        EXPECT_EQ(lines[1], "Tor client initialized successfully");
        EXPECT_EQ(lines[2], node->onion);
        if (node == &b) {
            EXPECT_EQ(lines[3], "Node reports 2 peers");
        } else {
            EXPECT_TRUE(lines[3] == "Node reports 1 peers" || lines[3] == "Node reports 2 peers") << lines[3];
        }
    }

    for (auto* node : {&c, &b, &a}) {
        node->process->signal(SIGTERM);
        EXPECT_TRUE(node->process->wait(30s).has_value());
        EXPECT_EQ(wait_no_tor_under(node->home->path(), 15s), std::vector<pid_t>{});
    }

    // A restart in the same home comes back under the same onion address.
    const std::string first_onion = a.onion;
    auto options = ProcessOptions::quorl(a.home->path(), {"node", "--port", std::to_string(a.port)}, tor_config);
    options.env["QUORL_MIN_POW_BITS"] = "0";
    a.process = std::make_unique<Process>(options);
    await_onion(a);
    EXPECT_EQ(a.onion, first_onion);
    a.process->signal(SIGTERM);
    EXPECT_TRUE(a.process->wait(30s).has_value());
    EXPECT_EQ(wait_no_tor_under(a.home->path(), 15s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace quorl::testing
