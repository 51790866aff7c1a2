// A node out of file descriptors: its peer listener keeps failing to accept. It must wait between
// attempts and say so once, not spin and flood its log, and it must accept peers again once
// descriptors are free.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/free_port.h"
#include "integration/support/proc_stats.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "network/wire/frame.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_connect.h"
#include "network/wire/wire_encode.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr std::size_t kOpenFilesLimit = 1024;
constexpr std::size_t kConnections = 1100;
// Above kConnections, so that the peer table never turns anyone away: descriptors run out first.
constexpr int kMaxPeers = 1200;
constexpr auto kWindow = 3s;
constexpr const char* kAcceptFailure = "Failed to accept connection: ";

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// Sends Ping on a fresh TLS link and waits for the Pong, skipping anything sent before it.
asio::awaitable<bool> pong_from(tcp::endpoint address, asio::ssl::context& tls) {
    using namespace asio::experimental::awaitable_operators;
    auto stream = co_await network::connect_tls(address, tls, 5s, 5s);
    std::string ping = network::wire::encode_frame(network::wire::Client{network::wire::Ping{}});
    co_await asio::async_write(*stream, asio::buffer(ping), asio::use_awaitable);
    asio::steady_timer deadline(co_await asio::this_coro::executor, 10s);
    for (;;) {
        auto read = co_await (network::read_frame(*stream) ||
                              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        // The read's outcomes and the deadline's come as one flat variant.
        auto* frame = std::get_if<network::FrameBody>(&read);
        if (frame == nullptr) co_return false;  // the link ended, or the deadline came
        if (frame->bytes == R"({"Client":"Pong"})") co_return true;
    }
}

TEST(NodeDescriptorExhaustion, OutOfDescriptorsTheNodeWaitsLogsOnceAndRecovers) {
    // This test holds every connection itself.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, kConnections + 200) << "the hard open-file limit is too low for this test";
    if (own.rlim_cur < kConnections + 200) {
        own.rlim_cur = own.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }

    TempHome home;
    const std::uint16_t port = free_port();
    std::filesystem::create_directories(home.quorl_dir());
    std::ofstream(home.quorl_dir() + "/node_config.toml")
        << "port = " << port << "\nmax_peers = " << kMaxPeers << "\ncert_dir = \"" << home.quorl_dir()
        << "/certs\"\n";
    auto options = ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port)});
    options.env["QUORL_LOG"] = "warn";
    options.open_files_limit = kOpenFilesLimit;
    Process node(options);
    ASSERT_TRUE(node.wait_for_output("Node client running with peer discovery", 60s)) << node.out() << node.err();
    ASSERT_EQ(open_files_soft_limit(node.pid()), kOpenFilesLimit);

    // Bare TCP connections alone never exhaust the node: past its cap on handshakes in progress
    // it closes them at once. Links that complete TLS and then say nothing hold a descriptor
    // each, up to the limit. Past it, connections wait in the listen backlog, where their
    // handshakes stall; the rest of the connections are plain TCP and wait there too.
    const tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
    auto tls = network::client_tls_config();
    std::vector<std::unique_ptr<network::TlsStream>> links;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    bool exhausted = false;
    run_on_runtime([&]() -> asio::awaitable<void> {
        int stalled = 0;
        while (links.size() < kConnections && !exhausted) {
            try {
                links.push_back(co_await network::connect_tls(address, *tls, 5s, 3s));
            } catch (const std::exception&) {
                exhausted = open_descriptor_count(node.pid()) >= kOpenFilesLimit;
                if (!exhausted && ++stalled > 10) throw;
            }
        }
        auto executor = co_await asio::this_coro::executor;
        while (links.size() + idle.size() < kConnections) {
            auto socket = std::make_unique<tcp::socket>(executor);
            co_await socket->async_connect(address, asio::use_awaitable);
            idle.push_back(std::move(socket));
        }
    });
    ASSERT_TRUE(exhausted) << links.size() << " links and the node still had descriptors";

    // Held for a while, the node must neither spin nor log every failed attempt.
    const auto cpu_before = cpu_time(node.pid());
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto cpu_after = cpu_time(node.pid());
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    ASSERT_TRUE(cpu_before && cpu_after) << "the node is gone: " << node.err().substr(0, 2000);
    const double busy = std::chrono::duration<double>(*cpu_after - *cpu_before) / wall;
    EXPECT_LT(busy, 0.5) << "CPU share of one core while out of descriptors";

    const std::string log = node.err();
    const std::size_t failures = count_lines_with(log, kAcceptFailure);
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 3u) << log.substr(0, 2000);
    EXPECT_NE(log.find(std::string(kAcceptFailure) + "Too many open files"), std::string::npos)
        << log.substr(0, 2000);

    // Once the connections are gone, a fresh peer gets its Pong.
    links.clear();
    idle.clear();
    bool answered = false;
    run_on_runtime([&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
            try {
                answered = co_await pong_from(address, *tls);
            } catch (const std::exception&) {
            }
            if (answered) break;
            pause.expires_after(1s);
            co_await pause.async_wait(asio::use_awaitable);
        }
    });
    EXPECT_TRUE(answered) << node.err().substr(0, 2000);

    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait(30s).has_value());
    EXPECT_EQ(wait_no_tor_under(home.path(), 15s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace quorl::testing
