// The Tor client task against two real nodes over the private Tor network: discovery finds a
// node by its onion address, a post lands its four packets, and a sync brings them back.
#include <gtest/gtest.h>
#include <signal.h>

#include <spdlog/sinks/base_sink.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/tor_client.h"
#include "client/tor_client_ask.h"
#include "client/tor_client_task.h"
#include "data/database.h"
#include "data/scrambled_message.h"
#include "integration/support/private_node.h"
#include "integration/support/private_tor_network.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "support/scoped_env.h"
#include "tor/tor_process.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Attempts, a second apart, while a fresh onion service's descriptor spreads.
constexpr int kReachAttempts = 90;

// Records the Tor client target's events.
struct Recorded : spdlog::sinks::base_sink<std::mutex> {
    // The base class holds its own mutex while it calls sink_it_, but any_starts_with is called
    // straight from the test and doesn't take that one. This second mutex is what keeps a log call
    // and a search from touching `lines` at once.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(lines_mutex);
        // Copies the text, since the payload is a view that is valid only during this call. It is
        // the bare message without the pattern's time and level, so a prefix can match from its
        // first character.
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
    bool any_starts_with(const std::string& prefix) {
        std::lock_guard lock(lines_mutex);
        for (const auto& line : lines)
            if (line.starts_with(prefix)) return true;
        return false;
    }
};

asio::awaitable<void> pause_a_second() {
    asio::steady_timer pause(co_await asio::this_coro::executor, 1s);
    co_await pause.async_wait(asio::use_awaitable);
}

TEST(TorClientTask, DiscoversPostsAndSyncsWithRealNodes) {
    const auto& network = PrivateTorNetwork::shared();
    const std::string& tor_config = network.join_config();

    auto line = start_private_line(tor_config, 2);
    // Both names refer into `line`, which must stay as it is until the nodes are stopped at the
    // end.
    PrivateNode& a = line[0];
    PrivateNode& b = line[1];

    auto recorded = std::make_shared<Recorded>();
    auto& logger = log::target(log::kTorClient);
    logger.sinks().push_back(recorded);
    logger.set_level(spdlog::level::info);

    TempHome client_home;
    ScopedEnv join("QUORL_TOR_CONFIG", tor_config);
    // The check_pow call on the rebuilt message uses the same 8, so the two change together.
    ScopedEnv pow("QUORL_POW_BITS", "8");
    ScopedEnv min_pow("QUORL_MIN_POW_BITS", "0");
    auto message = data::Message::new_public("posted through the Tor client task");
    // Results live outside the coroutine because gtest's ASSERT macros use a plain `return`, which
    // a coroutine can't contain. The lambda only fills these in; the checks follow once it has
    // finished.
    std::vector<std::string> found;
    client::SubmitReply posted;
    std::vector<data::ScrambledMessage> synced;
    std::shared_ptr<data::Database> database;
    std::size_t stored = 0;

    run_on_runtime([&]() -> asio::awaitable<void> {
        database = co_await data::Database::open_instance(client_home.path() + "/client_storage");
        api::TorClientHandle handle;
        std::string dir = client_home.path();
        // Keeps the handle in the coroutine's scope as well, so that the test can set the known
        // peers and stop the tor of the very client the task works with.
        client::TorClientConnector connect = [&handle, dir]() -> asio::awaitable<api::TorClientHandle> {
            handle = co_await api::init_tor_client(dir);
            co_return handle;
        };
        client::TorClientTaskOptions options;
        options.database = database;
        auto tor = client::spawn_tor_client_task(runtime::io().get_executor(), connect, std::move(options));

        // A fresh onion service takes a moment to be reachable.
        for (int attempt = 0; attempt < kReachAttempts; ++attempt) {
            // An empty answer counts as not reachable yet. If every attempt comes back empty, the
            // loop just ends and the ASSERT on `found` reports it.
            found = co_await client::ask_discover(tor, a.onion);
            if (!found.empty()) break;
            co_await pause_a_second();
        }
        for (int attempt = 0; attempt < kReachAttempts; ++attempt) {
            // Carries the error out of the handler, since co_await isn't allowed inside a catch
            // block. The peers themselves are dropped: an ask that doesn't throw shows that B is
            // reachable.
            std::optional<std::string> failure;
            try {
                co_await client::ask_get_peers(tor, b.onion);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure) break;
            co_await pause_a_second();
        }

        // Post to both nodes: each packet goes to one of them at random.
        {
            // Needs the handle that the connector set during the asks above. The scope releases
            // the lock before the next co_await, so the mutex is never held across a suspension.
            std::unique_lock lock(handle->known_peers_mutex);
            handle->known_peers = {{"", std::nullopt, a.onion}, {"", std::nullopt, b.onion}};
        }
        posted = co_await client::ask_submit(tor, message);

        // Each node relays to the other, so A ends up holding all four.
        std::set<data::Bytes32> seeds;
        for (int attempt = 0; attempt < 60 && seeds.size() < 4; ++attempt) {
            for (auto& packet : co_await client::ask_sync(tor, a.onion, std::nullopt, 100)) {
                // Repeated syncs can return the same packets, so only a seed not seen before is
                // kept. If one round brings two packets and the next all four, the second adds
                // just the missing two, and `synced` ends at four.
                if (seeds.insert(packet.packet_seed).second) synced.push_back(packet);
            }
            if (seeds.size() < 4) co_await pause_a_second();
        }
        stored = (co_await database->all_packet_seeds()).size();
        // The task is told to finish before the tor it uses is stopped. Stopping tor here also
        // matters for the last check, which expects no tor process left under the client's home.
        client::ask_shutdown(tor);
        if (handle && handle->tor) co_await handle->tor->stop();
    });
    auto& sinks = logger.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), recorded), sinks.end());

    // Fatal, as front() on an empty vector is undefined; the ASSERT on `rebuilt` guards its first
    // element likewise.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), a.onion);
    EXPECT_TRUE(posted.all_taken()) << posted.transfer_error;
    EXPECT_EQ(posted.success, (std::array<bool, 4>{true, true, true, true}));
    ASSERT_EQ(synced.size(), 4u);
    for (auto& packet : synced) packet.received_at.reset();
    auto rebuilt = data::reassemble_messages(synced);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_TRUE(data::check_pow(rebuilt[0].proof_of_work, 8));
    EXPECT_EQ(rebuilt[0].content, message.content);
    EXPECT_TRUE(recorded->any_starts_with("Elapsed Time Pinging: " + a.onion + " - "));
    EXPECT_TRUE(recorded->any_starts_with("DB: Stored "));
    EXPECT_EQ(stored, 4u);

    for (auto* node : {&b, &a}) {
        node->process->signal(SIGTERM);
        EXPECT_TRUE(node->process->wait(30s).has_value());
    }
    EXPECT_EQ(wait_no_tor_under(client_home.path(), 15s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace quorl::testing
