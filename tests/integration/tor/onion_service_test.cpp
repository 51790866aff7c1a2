#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <mutex>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tor/onion_service.h"
#include "util/oneshot.h"
#include "data/database.h"
#include "data/scrambled_message.h"
#include "integration/support/private_tor_network.h"
#include "integration/support/run_on_runtime.h"
#include "api/bodies.h"
#include "api/http_client.h"
#include "api/http_server_listener.h"
#include "api/tor_client.h"
#include "tor/tor_process.h"
#include "unit/support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorl::tor {
namespace {

namespace asio = boost::asio;
using namespace quorl::api;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quorl::testing::ScopedEnv;

// Processes whose command line names `needle` (a tor started for a test's directory).
std::vector<int> processes_mentioning(const std::string& needle) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// The same once they have had time to exit: tor is reaped off the I/O threads after its end.
std::vector<int> processes_left_mentioning(const std::string& needle) {
    auto found = processes_mentioning(needle);
    for (int i = 0; i < 100 && !found.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        found = processes_mentioning(needle);
    }
    return found;
}

// Runs the wrapper task to its end on the process runtime (tor's control connection lives
// there) and returns every event it sent until the channel closed.
std::vector<TorServerEvent> run_wrapper(TorServerOptions options) {
    std::vector<TorServerEvent> events;
    testing::run_on_runtime([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [command_sender, command_receiver] = make_queue<TorServerCommand>(executor);
        auto [event_sender, event_receiver] = make_queue<TorServerEvent>(executor);
        spawn_tor_server(executor, std::move(command_receiver), std::move(event_sender), options);
        while (auto event = co_await event_receiver.receive()) events.push_back(std::move(*event));
    });
    return events;
}

// A tor that cannot bootstrap ends the task: the wrapper logs the error, sends it as the only
// event and closes the channel, and no tor is left behind.
TEST(OnionServiceTest, WrapperReportsTorFailureAndClosesEvents) {
    quorl::testing::TempDir home("quorl-onion");
    const std::string offline = home.path().string() + "/offline.torrc";
    std::ofstream(offline) << "DisableNetwork 1\n";
    ScopedEnv tor_config("QUORL_TOR_CONFIG", offline);

    testing::LogCapture capture(log::kTorServer);
    TorServerOptions options;
    options.tor_directory = home.path().string() + "/node_tor";
    const auto events = run_wrapper(options);

    const std::string reason = "Tor cannot bootstrap: DisableNetwork is set";
    ASSERT_EQ(events.size(), 1u);
    const auto* error = std::get_if<TorServerEvent::Error>(&events[0].kind);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text, reason);
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Tor server error: " + reason));
    EXPECT_FALSE(capture.contains(spdlog::level::info, "Tor client bootstrapped successfully"));
    EXPECT_EQ(processes_left_mentioning(options.tor_directory), std::vector<int>{});
}

unsigned mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// A fresh onion descriptor takes a moment to reach the HSDirs: retry until it answers.
asio::awaitable<std::string> get_with_retry(TorClientHandle client, std::string address, std::string path) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> body;
        std::string failure;
        try {
            body = co_await http_get(client, address, path);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (body) co_return *body;
        if (attempt == 60) throw std::runtime_error("onion service never answered: " + failure);
        pause.expires_after(1s);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// A node's onion service over the private Tor network: /peers, /submit and /sync answer a real
// client, a stored packet is relayed once, Shutdown ends the task without an error and without
// leaving tor behind, and the address (kept in a private key file) is the same after a restart.
TEST(OnionServiceTest, ServesTheApiAndKeepsItsAddressAcrossRestarts) {
    log::install_from_environment();  // QUORL_LOG=info shows the steps when this fails
    const auto& network = testing::PrivateTorNetwork::shared();
    ScopedEnv tor_config("QUORL_TOR_CONFIG", network.join_config());
    ScopedEnv min_bits("QUORL_MIN_POW_BITS", "0");
    quorl::testing::TempDir home("quorl-onion");
    const std::string node_dir = home.path().string() + "/node_tor";

    std::mutex relayed_mutex;
    std::vector<data::ScrambledMessage> relayed;
    std::vector<std::string> addresses;
    testing::run_on_runtime([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto database = co_await data::Database::open_instance(":memory:");
        auto handlers = std::make_shared<ApiHandlers>();
        handlers->database = database;
        // Stands in for the node's intake: stores, and records what a node would relay.
        handlers->submit = [&relayed, &relayed_mutex,
                            database](data::ScrambledMessage packet) -> asio::awaitable<network::IntakeResult> {
            const bool stored = co_await database->store_packet(packet);
            if (stored) {
                std::lock_guard lock(relayed_mutex);
                relayed.push_back(packet);
            }
            co_return network::IntakeResult{stored ? network::IntakeOutcome::Stored : network::IntakeOutcome::Known,
                                            0, {}};
        };
        auto client = co_await init_tor_client(home.path().string() + "/client");

        auto message = data::Message::new_public("over tor");
        message.proof_of_work = data::Bytes32{};
        const auto packet = data::split_message(message)[2];

        for (int run = 0; run < 2; ++run) {
            // No SCOPED_TRACE here: gtest traces are per thread, and this coroutine moves between threads.
            auto [commands, command_receiver] = make_queue<TorServerCommand>(executor);
            auto [event_sender, events] = make_queue<TorServerEvent>(executor);
            TorServerOptions options;
            options.tor_directory = node_dir;
            options.serve_streams = [handlers](asio::local::stream_protocol::acceptor& acceptor) {
                return api::accept_http_streams(acceptor, handlers);
            };
            spawn_tor_server(executor, std::move(command_receiver), std::move(event_sender), options);

            auto started = co_await events.receive();
            if (!started || !std::holds_alternative<TorServerEvent::OnionAddress>(started->kind)) {
                ADD_FAILURE() << "no onion address";
                co_return;
            }
            const std::string address = std::get<TorServerEvent::OnionAddress>(started->kind).address;
            addresses.push_back(address);
            auto [reply, answer] = make_oneshot<std::optional<std::string>>(executor);
            commands.send(TorServerCommand{TorServerCommand::GetOnionAddress{std::move(reply)}});
            auto asked = co_await answer.receive();
            EXPECT_EQ(asked, std::optional<std::optional<std::string>>(address));

            const std::string peers = co_await get_with_retry(client, address, "/peers");
            EXPECT_EQ(peers, "{\"peers\":[]}");

            const std::string submitted =
                co_await http_post_json(client, address, "/submit", to_json(SubmitRequest{packet}));
            auto submit_response = submit_response_from_json(submitted);
            EXPECT_TRUE(submit_response.ok()) << submitted;
            if (submit_response.ok()) {
                EXPECT_EQ(submit_response.value(), (SubmitResponse{true, "Packet stored successfully"}));
            }

            const std::string synced =
                co_await http_post_json(client, address, "/sync", to_json(SyncRequest{0, 100}));
            auto sync_response = sync_response_from_json(synced);
            EXPECT_TRUE(sync_response.ok()) << synced;
            if (sync_response.ok() && sync_response->packets.size() == 1) {
                auto back = sync_response->packets[0];
                EXPECT_TRUE(back.received_at.has_value());
                back.received_at.reset();
                EXPECT_EQ(back, packet);
            } else {
                ADD_FAILURE() << synced;
            }

            commands.send(TorServerCommand{TorServerCommand::Shutdown{}});
            auto after = co_await events.receive();
            EXPECT_FALSE(after.has_value()) << "the task ended with an error event";
        }
        co_await client->tor->stop();
    });

    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0], addresses[1]);
    EXPECT_EQ(addresses[0].size(), 62u);
    EXPECT_EQ(relayed.size(), 1u);  // the second submit found the packet already stored
    EXPECT_EQ(mode_of(onion_key_path(node_dir)), 0600u);
    EXPECT_EQ(mode_of(node_dir + "/onion"), 0700u);
    EXPECT_EQ(processes_left_mentioning(node_dir), std::vector<int>{});
}

// A tor that dies under a running service ends the serving loop with its warning, and the task
// ends without an error event; commands are not left waiting on a dead service. The node's
// directory has a space, which tor cannot take in a port target: the service starts all the same.
TEST(OnionServiceTest, ATorThatDiesEndsTheServiceWithItsWarning) {
    const auto& network = testing::PrivateTorNetwork::shared();
    ScopedEnv tor_config("QUORL_TOR_CONFIG", network.join_config());
    quorl::testing::TempDir home("quorl-onion");
    const std::string node_dir = home.path().string() + "/my node/node_tor";
    testing::LogCapture capture(log::kTorServer);

    std::optional<TorServerEvent> after;
    bool started = false;
    testing::run_on_runtime([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [commands, command_receiver] = make_queue<TorServerCommand>(executor);
        auto [event_sender, events] = make_queue<TorServerEvent>(executor);
        TorServerOptions options;
        options.tor_directory = node_dir;
        spawn_tor_server(executor, std::move(command_receiver), std::move(event_sender), options);
        auto first = co_await events.receive();
        started = first && std::holds_alternative<TorServerEvent::OnionAddress>(first->kind);
        if (!started) co_return;
        for (int pid : processes_mentioning(node_dir)) ::kill(pid, SIGKILL);
        after = co_await events.receive();  // nothing more: the channel closes when the task ends
    });
    ASSERT_TRUE(started);
    EXPECT_FALSE(after.has_value());
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Stream request stream ended"));
    EXPECT_FALSE(capture.contains(spdlog::level::info, "Tor server shutting down"));
    EXPECT_EQ(processes_left_mentioning(node_dir), std::vector<int>{});
}

// The serving loop answers address requests (also to an asker that already left) and ends on
// Shutdown or when the last command sender is gone, each with its log line.
TEST(OnionServiceTest, CommandLoopAnswersAndEnds) {
    struct Case {
        std::string name;
        bool shutdown;  // else every sender is dropped
        std::string log;
        spdlog::level::level_enum level;
    };
    const std::vector<Case> cases = {
        {"shutdown", true, "Tor server shutting down", spdlog::level::info},
        {"channel closed", false, "Tor server message channel closed", spdlog::level::warn},
    };
    const std::string address = std::string(56, 'b') + ".onion";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture capture(log::kTorServer);
        asio::io_context io;
        std::vector<std::optional<std::string>> replies;
        bool ended = false;
        auto scenario = [&]() -> asio::awaitable<void> {
            auto [sender, receiver] = make_queue<TorServerCommand>(io.get_executor());
            auto loop = [&, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
                co_await serve_tor_server_commands(r, address);
                ended = true;
            };
            asio::co_spawn(io, std::move(loop), asio::detached);

            auto [gone_sender, gone_receiver] = make_oneshot<std::optional<std::string>>(io.get_executor());
            { auto dropped = std::move(gone_receiver); }
            sender.send(TorServerCommand{TorServerCommand::GetOnionAddress{std::move(gone_sender)}});
            for (int i = 0; i < 2; ++i) {
                auto [reply, answer] = make_oneshot<std::optional<std::string>>(io.get_executor());
                sender.send(TorServerCommand{TorServerCommand::GetOnionAddress{std::move(reply)}});
                replies.push_back((co_await answer.receive()).value_or(std::nullopt));
            }
            if (c.shutdown) {
                sender.send(TorServerCommand{TorServerCommand::Shutdown{}});
                // Commands after Shutdown are never answered.
                auto [late, late_answer] = make_oneshot<std::optional<std::string>>(io.get_executor());
                sender.send(TorServerCommand{TorServerCommand::GetOnionAddress{std::move(late)}});
                auto late_reply = co_await late_answer.receive();
                EXPECT_EQ(late_reply, std::nullopt);
            } else {
                auto dropped = std::move(sender);
            }
        };
        asio::co_spawn(io, scenario, asio::detached);
        io.run_for(10s);
        EXPECT_TRUE(ended);
        EXPECT_EQ(replies, (std::vector<std::optional<std::string>>{address, address}));
        EXPECT_TRUE(capture.contains(c.level, c.log));
        EXPECT_EQ(capture.messages().size(), 1u);
    }
}

}  // namespace
}  // namespace quorl::tor
