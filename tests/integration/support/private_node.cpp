/*
 * Launches `quorl node` children and follows their standard output to learn how far each has come.
 * start_private_node only launches; readiness is awaited by await_onion or by start_private_line.
 * A line comes up one node at a time, since each bootstraps to the port of the one before, but its
 * onion services are awaited after all nodes run, so they can come up in parallel.
 */
#include "integration/support/private_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "integration/support/free_port.h"

namespace quorl::testing {

namespace {
constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr const char* kOnionReady = "Tor onion service ready: ";
constexpr const char* kDiscoveryRunning = "Node client running with peer discovery";
// Said once the listener is bound: only then can the next node of the line bootstrap to it.
constexpr const char* kListening = "Listening for peers on";
constexpr const char* kPortTaken = "Address already in use";
constexpr int kPortAttempts = 3;

std::string output_of(const PrivateNode& node) { return node.process->out() + node.process->err(); }
}  // namespace

PrivateNode start_private_node(const std::string& tor_config, std::optional<std::uint16_t> bootstrap,
                               const std::string& min_pow_bits) {
    PrivateNode node;
    node.home = std::make_unique<TempHome>();
    node.port = free_port();
    std::vector<std::string> args{"node", "--port", std::to_string(node.port)};
    if (bootstrap) {
        args.push_back("--bootstrap");
        args.push_back("127.0.0.1:" + std::to_string(*bootstrap));
    }
    auto options = ProcessOptions::quorl(node.home->path(), args, tor_config);
    // Process applies options.env last, so this replaces a value inherited from the test's
    // environment.
    options.env["QUORL_MIN_POW_BITS"] = min_pow_bits;
    node.process = std::make_unique<Process>(options);
    return node;
}

std::vector<PrivateNode> start_private_line(const std::string& tor_config, std::size_t count,
                                            const std::string& min_pow_bits) {
    std::vector<PrivateNode> line;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<std::uint16_t> bootstrap;
        if (!line.empty()) bootstrap = line.back().port;
        // A free port can be taken by another test between the pick and the node's bind: the
        // node then exits saying so, and starts again on another port.
        for (int attempt = 1;; ++attempt) {
            line.push_back(start_private_node(tor_config, bootstrap, min_pow_bits));
            // Both waits also end when the node's output closes, so an early exit need not cost
            // the full timeout.
            if (line.back().process->wait_for_output(kListening, kStartTimeout) &&
                line.back().process->wait_for_output(kDiscoveryRunning, kStartTimeout)) {
                break;
            }
            const std::string output = output_of(line.back());
            if (attempt < kPortAttempts && output.find(kPortTaken) != std::string::npos) {
                // Drops the failed node, which would otherwise stay in the returned line. Its
                // process is destroyed before its home. bootstrap was read before this loop, so
                // the retry still dials the previous node.
                line.pop_back();
                continue;
            }
            throw std::runtime_error("node " + std::to_string(i) + " did not start: " + output);
        }
    }
    for (auto& node : line) {
        if (!node.process->wait_for_output(kOnionReady, kStartTimeout)) {
            throw std::runtime_error("no onion service: " + output_of(node));
        }
        for (const auto& text : node.process->out_lines()) {
            if (text.rfind(kOnionReady, 0) == 0) node.onion = text.substr(std::string(kOnionReady).size());
        }
        // 56 base32 characters plus the 6 of ".onion" make 62.
        if (node.onion.size() != 62u) throw std::runtime_error("malformed onion address: " + node.onion);
    }
    return line;
}

// A failed ASSERT only returns from this function: the caller carries on, unless it checks for a
// fatal failure itself.
void await_onion(PrivateNode& node) {
    ASSERT_TRUE(node.process->wait_for_output(kOnionReady, kStartTimeout))
        << node.process->out() << node.process->err();
    for (const auto& line : node.process->out_lines()) {
        if (line.rfind(kOnionReady, 0) == 0) node.onion = line.substr(std::string(kOnionReady).size());
    }
    ASSERT_EQ(node.onion.size(), 62u);
}

}  // namespace quorl::testing
