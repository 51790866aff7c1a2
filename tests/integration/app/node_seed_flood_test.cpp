// A seed list far longer than any real one: the node reads a bounded part of it, measures a
// bounded number of seeds at a time, and still starts listening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "integration/support/free_port.h"
#include "integration/support/silent_listener.h"
#include "integration/support/proc_stats.h"
#include "integration/support/process_runner.h"
#include "network/peers/seed_list.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kSeedLines = 100'000;
// What the node may hold while it measures: its own few dozen descriptors and one socket per
// measurement in flight. One per seed read (hundreds) or per line (a hundred thousand) is far above.
constexpr std::size_t kDescriptorBound = 160;

// Seed n: a distinct loopback address (127.100.0.0/16 and 127.101.0.0/16), never 0 or 255.
std::string seed_ip(std::size_t n) {
    return fmt::format("127.{}.{}.{}", 100 + n / 62'500, (n / 250) % 250 + 1, n % 250 + 1);
}

// Seed listeners never accept, with a backlog of 0: the kernel completes one connection; the TLS
// hello on it is never answered and later connections are dropped, so each measurement of such an
// address lasts until the node gives up on it.
constexpr int kSeedBacklog = 0;

TEST(NodeSeedFlood, AHundredThousandSeedsCostABoundedNumberOfDescriptors) {
    TempHome home;
    const std::uint16_t port = free_port();
    const std::uint16_t seed_port = free_port();

    // Every seed the node reads stalls its measurement; the lines beyond are refused at once.
    std::vector<SilentListener> listeners;
    for (std::size_t n = 0; n < network::kMaxSeedNodes; ++n) {
        listeners.emplace_back(seed_ip(n), seed_port, kSeedBacklog);
        ASSERT_TRUE(listeners.back().ok()) << seed_ip(n) << ": " << std::strerror(errno);
    }
    std::filesystem::create_directories(home.quorl_dir());
    {
        std::ofstream seeds(home.quorl_dir() + "/seed_nodes.txt");
        for (std::size_t n = 0; n < kSeedLines; ++n) seeds << seed_ip(n) << ':' << seed_port << ":\n";
    }

    auto options = ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port)});
    options.env["QUORL_LOG"] = "warn";
    Process node(options);

    // Sampled until the node says it runs, which comes after the seeds were measured.
    std::atomic<bool> sampling{true};
    std::size_t most = 0;
    std::size_t least = SIZE_MAX;
    // Until its exec, the forked child still holds this test's descriptors: sample after it.
    const auto binary = std::filesystem::canonical(QUORL_BINARY);
    std::thread sampler([&] {
        while (sampling) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(node.pid()) + "/exe", ec) != binary) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (auto count = open_descriptor_count(node.pid())) {
                most = std::max(most, *count);
                least = std::min(least, *count);
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const bool running = node.wait_for_output("Node client running with peer discovery", 60s);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(running) << node.out() << node.err().substr(0, 2000);

    EXPECT_TRUE(accepts_connections(port));
    EXPECT_NE(node.err().find(fmt::format("Seed node list holds more than {} nodes, ignoring the rest",
                                          network::kMaxSeedNodes)),
              std::string::npos)
        << node.err().substr(0, 2000);
    EXPECT_LT(most, kDescriptorBound);
    // The fixture worked: the node dialled the seeds, and samples fell while it measured them.
    EXPECT_GT(most, least + 32) << "most " << most << ", least " << least;
    const auto dialled = std::count_if(listeners.begin(), listeners.end(),
                                       [](const SilentListener& l) { return l.dialled(); });
    EXPECT_EQ(static_cast<std::size_t>(dialled), listeners.size());

    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait(30s).has_value());
    EXPECT_EQ(wait_no_tor_under(home.path(), 15s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace quorl::testing
