// scripts/localnet's handling of single nodes on the shared private Tor network: status lists
// the nodes, one node stops, shows its log and starts again with its data and address, and a
// node it started stops on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/support/private_tor_network.h"
#include "integration/support/process_runner.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kNodesStart = 150s;  // two nodes, each waiting for its onion service
constexpr auto kCommand = 60s;

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs scripts/localnet with `args` on the shared network's directory.
Outcome localnet(const TempHome& home, std::vector<std::string> args, std::chrono::seconds timeout = kCommand) {
    const auto& network = PrivateTorNetwork::shared();
    ProcessOptions options;
    options.binary = "/bin/bash";
    options.args = {std::string(QUORL_SOURCE_DIR) + "/scripts/localnet"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.args.insert(options.args.end(), {"--dir", network.directory()});
    options.home = home.path();
    options.env["QUORL_BINARY"] = QUORL_BINARY;
    Process script(options);
    auto status = script.wait(timeout);
    return {status.value_or(-1), script.out() + script.err()};
}

// "node N: 127.0.0.1:PORT ONION" lines of `nodes` and `start`, as {port, onion}.
std::pair<std::string, std::string> started_node(const std::string& out, int number) {
    std::smatch found;
    const std::regex line("node " + std::to_string(number) + ": 127\\.0\\.0\\.1:([0-9]+) ([a-z2-7]{56}\\.onion)");
    if (!std::regex_search(out, found, line)) return {};
    return {found[1], found[2]};
}

bool process_gone(pid_t pid, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(Localnet, OneNodeStopsShowsItsLogAndStartsAgainWithItsAddress) {
    TempHome home;
    const std::string nodes_dir = PrivateTorNetwork::shared().directory() + "/nodes";
    // Whatever happens below, no node of this test outlives it.
    struct StopNodes {
        const TempHome& home;
        ~StopNodes() {
            for (const char* number : {"1", "2"}) localnet(home, {"stop", number});
        }
    } stop_nodes{home};

    Outcome up = localnet(home, {"nodes", "2", "--fresh"}, kNodesStart);
    ASSERT_EQ(up.status, 0) << up.out;
    const auto first = started_node(up.out, 1);
    const auto second = started_node(up.out, 2);
    ASSERT_FALSE(first.second.empty()) << up.out;
    ASSERT_FALSE(second.second.empty()) << up.out;
    EXPECT_NE(up.out.find("scripts/localnet log N"), std::string::npos) << up.out;  // where the logs are

    Outcome status = localnet(home, {"status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_TRUE(std::regex_search(status.out, std::regex("node 1: running \\(pid [0-9]+\\) 127\\.0\\.0\\.1:" + first.first +
                                                         " " + first.second)))
        << status.out;
    EXPECT_TRUE(std::regex_search(status.out, std::regex("node 2: running \\(pid [0-9]+\\) 127\\.0\\.0\\.1:" +
                                                         second.first + " " + second.second)))
        << status.out;

    Outcome stop = localnet(home, {"stop", "2"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    status = localnet(home, {"status"});
    EXPECT_NE(status.out.find("node 2: stopped 127.0.0.1:" + second.first), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("node 1: running"), std::string::npos) << status.out;

    // Its log: the status lines and the log events (the nodes log at info).
    Outcome log = localnet(home, {"log", "2"});
    EXPECT_EQ(log.status, 0) << log.out;
    EXPECT_NE(log.out.find("Tor onion service ready: " + second.second), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("Listening for peers on 127.0.0.1:" + second.first), std::string::npos) << log.out;
    const auto events = log.out.substr(log.out.find("err.log"));
    EXPECT_TRUE(std::regex_search(events, std::regex(" info quorl::"))) << log.out;

    // Started again: the same port and, from its kept data, the same onion address.
    Outcome start = localnet(home, {"start", "2"}, kNodesStart);
    EXPECT_EQ(start.status, 0) << start.out;
    EXPECT_EQ(started_node(start.out, 2), second) << start.out;

    // Ctrl+C reaches a node the script started in the background.
    pid_t pid = 0;
    std::ifstream(nodes_dir + "/node1/pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_TRUE(process_gone(pid, 15s));

    EXPECT_EQ(localnet(home, {"stop", "2"}).status, 0);
    EXPECT_EQ(localnet(home, {"status"}).out.find("running"), std::string::npos);
    EXPECT_EQ(wait_no_tor_under(nodes_dir, 15s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace quorl::testing
