#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/tor_client.h"
#include "client/tor_client_ask.h"
#include "client/tor_client_task.h"
#include "client/fake_onion_network.h"
#include "data/database.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/unix_time.h"

namespace quorl::testing {

// Now as a packet's received_at carries it.
inline std::int32_t unix_now() { return static_cast<std::int32_t>(unix_seconds_now()); }

// The Tor client task over a fake SOCKS5 proxy and fake nodes, all on one io_context. Proof of
// work is at 0 bits unless a test sets QUORL_POW_BITS itself.
class TorClientTaskTest : public ::testing::Test {
protected:
    using Body = std::function<boost::asio::awaitable<void>(client::TorClientSender)>;

    // Runs `body` with a sender of a freshly spawned task; then shuts the task and the network down.
    void run(Body body) {
        auto task = [&]() -> boost::asio::awaitable<void> {
            co_await network.start();
            if (open_database) database = co_await data::Database::open_instance(":memory:");
            auto handle = client;
            client::TorClientConnector connect = [handle]() -> boost::asio::awaitable<api::TorClientHandle> {
                co_return handle;
            };
            // Awaited apart: g++ 12 destroys temporaries of a full expression with a co_await twice.
            auto executor = co_await boost::asio::this_coro::executor;
            client::TorClientTaskOptions options;
            options.database = database;
            auto tor = client::spawn_tor_client_task(executor, connect, std::move(options));
            std::exception_ptr failure;
            try {
                co_await body(tor);
            } catch (...) {
                failure = std::current_exception();
            }
            client::ask_shutdown(tor);
            network.close();
            if (failure) std::rethrow_exception(failure);
        };
        run_async(task());
    }

    void set_known(const std::vector<std::string>& onions) {
        client->known_peers.clear();
        for (const auto& onion : onions) client->known_peers.push_back({"", std::nullopt, onion});
    }
    std::vector<api::TorPeerInfo> known() const { return client->known_peers; }

    TempDir dir{"quorl-client-task"};
    ScopedEnv pow_bits{"QUORL_POW_BITS", "0"};
    ScopedEnv min_pow_bits{"QUORL_MIN_POW_BITS", "0"};
    FakeOnionNetwork network{dir.file("socks.sock")};
    api::TorClientHandle client = api::tor_client_for_socks(dir.file("socks.sock"));
    bool open_database = true;
    std::shared_ptr<data::Database> database;
};

// Expects `work` to throw a quorl::Error with exactly `text`.
template <class T>
boost::asio::awaitable<void> expect_error(boost::asio::awaitable<T> work, std::string text) {
    std::optional<std::string> caught;
    try {
        co_await std::move(work);
    } catch (const Error& e) {
        caught = e.what();
    }
    EXPECT_EQ(caught, std::optional<std::string>(text));
}

}  // namespace quorl::testing
